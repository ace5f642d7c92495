#include "blocksort.h"

#include <algorithm>
#include <memory>
#include <new>

namespace torvane {
namespace {

constexpr std::size_t pairCount = 65536;

// Counters are indexed by later byte * 256 + earlier byte, so bucket order is
// index order and both passes key straight off the 32-bit context word.
std::unique_ptr<std::int32_t[]> counters;
std::unique_ptr<std::uint16_t[]> context;
std::unique_ptr<std::uint8_t[]> symbols;

template <typename T>
std::unique_ptr<T[]> allocate(std::size_t count) {
  return std::unique_ptr<T[]>(new (std::nothrow) T[count]);
}

void say(std::FILE* progress, const char* text) {
  if (progress) std::fputs(text, progress);
}

// Context word of position 0: the block's last four bytes, the nearest first.
std::uint32_t firstContext(const std::uint8_t* block, std::size_t n) {
  return std::uint32_t{block[n - 1]} << 24 | std::uint32_t{block[n - 2]} << 16 |
         std::uint32_t{block[n - 3]} << 8 | block[n - 4];
}

}  // namespace

std::uint8_t headerByte(std::size_t firstBlockLength) {
  std::uint8_t k = 0;
  while ((std::size_t{1} << k) < firstBlockLength) ++k;
  return k;
}

bool reserveSortBuffers(std::size_t n) {
  auto newCounters = allocate<std::int32_t>(pairCount);
  auto newContext = allocate<std::uint16_t>(n);
  auto newSymbols = allocate<std::uint8_t>(n);
  if (!newCounters || !newContext || !newSymbols) return false;
  counters = std::move(newCounters);
  context = std::move(newContext);
  symbols = std::move(newSymbols);
  return true;
}

int transformblock(std::uint8_t* block, std::size_t n, std::FILE* progress) {
  std::int32_t* const count = counters.get();

  say(progress, "counting...");
  std::fill(count, count + pairCount, 0);
  std::uint8_t prev = block[n - 1];
  for (std::size_t i = 0; i < n; ++i) {
    ++count[block[i] << 8 | prev];
    prev = block[i];
  }

  say(progress, "adding...");
  std::int32_t sum = 0;
  for (std::size_t x = 0; x < pairCount; ++x) {
    const std::int32_t c = count[x];
    count[x] = sum;
    sum += c;
  }

  // Pass 1 orders the positions by the two farther context bytes (the low
  // half of the word), keeping position order within a bucket.
  say(progress, "sort pass 1...");
  std::uint32_t word = firstContext(block, n);
  for (std::size_t i = 0; i < n; ++i) {
    const std::int32_t row = count[word & 0xFFFF]++;
    context[row] = static_cast<std::uint16_t>(word >> 16);
    symbols[row] = block[i];
    word = word >> 8 | std::uint32_t{block[i]} << 24;
  }

  // Each bucket holds as many rows in both passes, so pass 1 leaves every
  // counter at the end of its bucket; filling buckets from the end while
  // walking backwards keeps the pass-1 order among equal nearer pairs.
  say(progress, "pass 2...");
  for (std::size_t row = n; row-- > 0;) block[--count[context[row]]] = symbols[row];

  say(progress, "done\n");
  return 0;
}

}  // namespace torvane
