// The transformed stream's framing, shared by the in-memory stream functions
// and the programs.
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

// Whether a block of length bytes may follow one of previous bytes (0 for
// the first block) in a stream with header byte k: only a full block is
// followed by another, and the first block's length fixes the header byte.
inline bool fitsFraming(int k, std::size_t previous, std::size_t length) {
  return previous != 0 ? previous == blockSize : headerByte(length) == k;
}

}  // namespace st4
