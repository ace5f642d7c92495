// The transformed stream's framing: its sizes, its header byte, the fields of
// the checked form, and (in framing.cpp) the rules of both directions, the
// only place they are written.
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

// The checked form: the magic, a version byte and a flags byte; then per
// block its length, its record as in the plain form and the checksum of its
// input bytes; then a length of 0, the block count, the input length and the
// chain of the block checksums. Numbers are little-endian.
constexpr std::uint8_t magic[4] = {0x89, 'S', 'T', '4'};
static_assert(magic[0] > maxHeader, "no reader of the plain form takes the magic for a header");
constexpr std::uint8_t checkedVersion = 1;
constexpr std::size_t frameLength = sizeof magic + 2;
constexpr std::size_t lengthField = 4;
constexpr std::size_t checksumLength = 8;
constexpr std::size_t endLength = lengthField + 3 * 8;

// XXH3-64 of block[0..n-1] with the block's number in its stream as the seed,
// so that a block moved to another place no longer matches.
std::uint64_t checksum(const std::uint8_t* block, std::size_t n, std::uint64_t number);

// The chain over a stream's block checksums, from 0: XXH3-64 of each
// checksum's 8 little-endian bytes with the chain so far as the seed.
std::uint64_t chain(std::uint64_t sofar, std::uint64_t blockChecksum);

// The length of the stream of size input bytes, in the plain or the checked
// form; 0 when it does not fit in a size_t.
std::size_t encodedLength(std::size_t size, bool checked);

// The bytes restored from the blocks of the whole input src[0..size-1]
// before the first block that breaks its framing.
std::size_t framedLength(const std::uint8_t* src, std::size_t size);

}  // namespace st4
