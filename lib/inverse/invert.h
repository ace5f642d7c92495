// Inverse order-4 block sort: restores a block from its payload and the
// context word of its position 0.
#pragma once

#include <cstddef>
#include <cstdint>

#include "buffer.h"
#include "format.h"

namespace st4::inverse {

constexpr auto maxBlock = static_cast<std::uint32_t>(blockSize);

enum Result : int { restored = 0, notCyclic = 1, damaged = 2 };

// Work memory of the inverse, reserved once for the longest block and reused.
// A buffer whose first use has ended serves a later phase under another
// name, given where it is taken.
struct InvertContext {
  std::int32_t charcount[256] = {};
  Buffer<std::uint32_t> transvec;   // row of the j-th smallest payload byte; some more
  Buffer<std::uint32_t> bytes;      // per row the second, then the third context byte
  Buffer<std::uint32_t> successor;  // per row: its payload byte << 24 | next state; one more
  Buffer<std::uint64_t> bits;       // a bit per row
  Buffer<std::uint32_t> ranks;      // per word of bits, the bits set in the words before it
  std::uint32_t capacity = 0;
  std::uint32_t contexts = 0;       // distinct contexts of the last block
};

// Reserves c for blocks of up to capacity bytes (capacity <= maxBlock);
// false, c unchanged, when memory runs out.
bool reserve(InvertContext& c, std::uint32_t capacity);

// The bytes reserve takes for capacity, counted as allocateLarge maps them.
std::size_t reservedBytes(std::uint32_t capacity);

// Restores the block whose payload is payload[0..n-1] (1 <= n <= c.capacity)
// and whose position 0 has context word ctx0 (the tail read little-endian)
// into out[0..n-1], which must not overlap payload, and sets c.contexts to
// the number of distinct contexts of the payload's rows.
// restored: out holds the block. notCyclic: out holds n bytes, but the walk
// did not come back to ctx0. damaged: no forward sort gives this payload
// (ctx0 is not among its contexts, or a context is asked for more rows than
// it has); out is unspecified.
Result invertblock(InvertContext& c, const std::uint8_t* payload, std::uint32_t n,
                   std::uint32_t ctx0, std::uint8_t* out);

}  // namespace st4::inverse
