// Does every block the forward core sorts come back from the inverse core byte
// for byte, reported restored, so that mellick prints no warning for it?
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
// A few blocks per input show the reuse of buffers; more would only take the
// same paths again.
constexpr std::size_t maxBlocks = 4;

std::uint32_t tailWord(const std::uint8_t* tail) {
  return std::uint32_t{tail[0]} | std::uint32_t{tail[1]} << 8 | std::uint32_t{tail[2]} << 16 |
         std::uint32_t{tail[3]} << 24;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2 || size > maxFuzzInput) return 0;
  // Progress text goes somewhere, so that its formatting runs too.
  static std::FILE* const progress = std::fopen("/dev/null", "w");
  // The first byte cuts the rest into blocks as torvane cuts its input: every
  // block full but the last. Both cores get buffers for exactly the first
  // block, so that the sanitizers see any access beyond it.
  const std::size_t parts = 1 + data[0] % maxBlocks;
  const std::size_t blockLength = (size - 1 + parts - 1) / parts;
  if (!torvane::reserveSortBuffers(blockLength) ||
      !mellick::reserveBlockBuffers(static_cast<std::uint32_t>(blockLength)))
    std::abort();
  for (std::size_t at = 1; at < size; at += blockLength) {
    const std::size_t n = std::min(blockLength, size - at);
    // A last block this short goes out raw and never reaches the cores.
    if (n < torvane::minSortedBlock) break;
    const std::uint8_t* const block = data + at;
    std::vector<std::uint8_t> payload(block, block + n);
    torvane::transformblock(payload.data(), n, progress);
    std::vector<std::uint8_t> out(n);
    const mellick::Result result =
        mellick::invertblock(payload.data(), static_cast<std::uint32_t>(n),
                             tailWord(block + n - torvane::tailLength), out.data(), progress);
    if (result != mellick::restored || !std::equal(out.begin(), out.end(), block)) std::abort();
  }
  return 0;
}
