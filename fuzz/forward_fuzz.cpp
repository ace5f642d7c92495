// Is the payload the forward sort makes of any block, in place or not, exactly
// the block's bytes with their positions stably sorted by context word,
// contexts taken cyclically, and the tail the block's last four bytes?
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <numeric>
#include <vector>

#include "st4.h"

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
  if (size < ST4_MIN_BLOCK || size > maxFuzzBlock) return 0;
  const auto n = static_cast<std::uint32_t>(size);
  // An encoder for exactly the block's length and the block read straight
  // from the fuzzer's buffer, so that the sanitizers see any access beyond it.
  const std::unique_ptr<st4_encoder, decltype(&st4_encoder_free)> encoder(st4_encoder_create(n),
                                                                          st4_encoder_free);
  if (!encoder) std::abort();
  std::vector<std::uint8_t> payload(size);
  std::uint8_t tail[ST4_TAIL_SIZE];
  if (st4_encode_block(encoder.get(), data, payload.data(), n, tail) != ST4_OK) std::abort();
  if (payload != directSort(data, size)) std::abort();
  if (!std::equal(tail, tail + ST4_TAIL_SIZE, data + size - ST4_TAIL_SIZE)) std::abort();
  // In place, the sort reads the block it overwrites.
  std::vector<std::uint8_t> block(data, data + size);
  if (st4_encode_block(encoder.get(), block.data(), block.data(), n, tail) != ST4_OK ||
      block != payload)
    std::abort();
  return 0;
}
