// Inverse order-4 block sort: restores a block from its payload and the
// context word of its position 0.
#pragma once

#include <cstdint>
#include <cstdio>

namespace mellick {

// The longest block the forward program writes.
constexpr std::uint32_t maxBlock = 2097152;

enum Result : int { restored = 0, notCyclic = 1, damaged = 2 };

// Allocates the work buffers once for blocks of up to capacity bytes
// (capacity <= maxBlock); false, holding nothing new, when memory runs out.
bool reserveBlockBuffers(std::uint32_t capacity);

// Restores the block whose payload is payload[0..n-1] (1 <= n <= capacity)
// and whose position 0 has context word ctx0 (the tail read little-endian)
// into out[0..n-1], writing "Sorting N contexts ... adding ... done" to
// progress unless it is null.
// restored: out holds the block. notCyclic: out holds n bytes, but the walk
// did not come back to ctx0. damaged: no forward sort gives this payload (its
// rows are out of context order, ctx0 is not among its contexts, or a context
// is asked for more rows than it has); out is unspecified.
Result invertblock(const std::uint8_t* payload, std::uint32_t n, std::uint32_t ctx0,
                   std::uint8_t* out, std::FILE* progress);

}  // namespace mellick
