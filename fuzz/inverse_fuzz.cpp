// Does the inverse core return on any stream at all, inside its buffers and
// with bounded memory, and say restored only for a block that the forward core
// maps back to the payload it was given?
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "blocksort.h"
#include "invert.h"

namespace {

// Short inputs keep each run fast; block size does not change the code paths.
constexpr std::size_t maxFuzzInput = 1 << 16;
// A capacity of one byte would make thousands of blocks of a short input;
// the blocks after these few take the same paths again.
constexpr int maxBlocks = 8;

std::uint32_t tailWord(const std::uint8_t* tail) {
  return std::uint32_t{tail[0]} | std::uint32_t{tail[1]} << 8 | std::uint32_t{tail[2]} << 16 |
         std::uint32_t{tail[3]} << 24;
}

}  // namespace

// The input is read as mellick reads a stream: a header byte k giving the
// block capacity 2^k, then records of a four-byte tail and a payload of up to
// the length of the block before it; the stream ending inside a tail or right
// after it is a short final block, which never reaches the core.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > maxFuzzInput) return 0;
  static std::FILE* const progress = std::fopen("/dev/null", "w");
  const unsigned k = data[0];
  // Capacities that do not fit in 32 bits are never read as blocks.
  if (k >= 32) return 0;
  std::size_t request = std::size_t{1} << k;
  std::size_t at = 1;
  for (int blocks = 0; blocks < maxBlocks && size - at > torvane::tailLength; ++blocks) {
    const std::uint8_t* const tail = data + at;
    at += torvane::tailLength;
    const std::size_t n = std::min(request, size - at);
    // Buffers of exactly the first block's length, as mellick allocates them,
    // so that the sanitizers see any access beyond it.
    if (blocks == 0 && (!mellick::reserveBlockBuffers(static_cast<std::uint32_t>(n)) ||
                        !torvane::reserveSortBuffers(n)))
      std::abort();
    const std::vector<std::uint8_t> payload(data + at, data + at + n);
    at += n;
    request = n;
    std::vector<std::uint8_t> out(n);
    const mellick::Result result = mellick::invertblock(
        payload.data(), static_cast<std::uint32_t>(n), tailWord(tail), out.data(), progress);
    if (result == mellick::damaged) return 0;  // mellick stops at a damaged block
    if (result == mellick::restored && n >= torvane::minSortedBlock) {
      if (!std::equal(out.end() - torvane::tailLength, out.end(), tail)) std::abort();
      torvane::transformblock(out.data(), n, nullptr);
      if (out != payload) std::abort();
    }
  }
  return 0;
}
