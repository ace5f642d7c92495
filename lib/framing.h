// The transformed stream's framing: its sizes, its header byte, and (in
// framing.cpp) the rules of both directions, the only place they are written.
#pragma once

#include <cstddef>
#include <cstdint>

#include "format.h"
#include "st4.h"

namespace st4 {

static_assert(ST4_BLOCK_SIZE == blockSize && ST4_TAIL_SIZE == tailLength &&
                  ST4_MIN_BLOCK == minSortedBlock,
              "the public header states the sizes of format.h");

// No block needs more, and from 31 on the size would not fit 32 bits.
constexpr int maxHeader = 21;

// The smallest k with 2^k >= the first block's length.
inline std::uint8_t headerByte(std::size_t firstBlockLength) {
  std::uint8_t k = 0;
  while ((std::size_t{1} << k) < firstBlockLength) ++k;
  return k;
}

// The length of the stream of size input bytes; 0 when it does not fit in a
// size_t.
std::size_t encodedLength(std::size_t size);

// The bytes restored from the blocks of the whole stream src[0..size-1]
// before the first block that breaks its framing.
std::size_t framedLength(const std::uint8_t* src, std::size_t size);

}  // namespace st4
