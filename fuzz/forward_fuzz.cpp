// Is the payload the forward core makes of any block exactly the block's bytes
// with their positions stably sorted by context word, contexts taken cyclically?
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <numeric>
#include <vector>

#include "blocksort.h"

namespace {

// Short blocks keep each run fast; the sort takes the same paths at any length.
constexpr std::size_t maxFuzzBlock = 1 << 16;

// The definition, directly: B[i-1]<<24 | B[i-2]<<16 | B[i-3]<<8 | B[i-4].
std::vector<std::uint8_t> directSort(const std::uint8_t* block, std::size_t n) {
  std::vector<std::uint32_t> words(n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t back = 1; back <= 4; ++back)
      words[i] = words[i] << 8 | block[(i + 4 * n - back) % n];
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return words[a] < words[b]; });
  std::vector<std::uint8_t> payload(n);
  for (std::size_t r = 0; r < n; ++r) payload[r] = block[order[r]];
  return payload;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < torvane::minSortedBlock || size > maxFuzzBlock) return 0;
  // Buffers of exactly the block's length, so that the sanitizers see any
  // access beyond it.
  if (!torvane::reserveSortBuffers(size)) std::abort();
  std::vector<std::uint8_t> block(data, data + size);
  torvane::transformblock(block.data(), size, nullptr);
  if (block != directSort(data, size)) std::abort();
  return 0;
}
