// Does every block the forward sort makes come back from the inverse byte for
// byte, reported ST4_OK, so that mellick prints no warning for it?
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "st4.h"

namespace {

// Short inputs keep each run fast; block size does not change the code paths.
constexpr std::size_t maxFuzzInput = 1 << 16;
// A few blocks per input show the reuse of contexts; more would only take the
// same paths again.
constexpr std::size_t maxBlocks = 4;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2 || size > maxFuzzInput) return 0;
  // The first byte cuts the rest into blocks as torvane cuts its input: every
  // block full but the last. Both contexts are for exactly the first block,
  // so that the sanitizers see any access beyond it.
  const std::size_t parts = 1 + data[0] % maxBlocks;
  const std::size_t blockLength = (size - 1 + parts - 1) / parts;
  if (blockLength < ST4_MIN_BLOCK) return 0;
  const auto capacity = static_cast<std::uint32_t>(blockLength);
  const std::unique_ptr<st4_encoder, decltype(&st4_encoder_free)> encoder(
      st4_encoder_create(capacity), st4_encoder_free);
  const std::unique_ptr<st4_decoder, decltype(&st4_decoder_free)> decoder(
      st4_decoder_create(capacity), st4_decoder_free);
  if (!encoder || !decoder) std::abort();
  for (std::size_t at = 1; at < size; at += blockLength) {
    const auto n = static_cast<std::uint32_t>(std::min(blockLength, size - at));
    // A last block this short goes out raw and never reaches the transforms.
    if (n < ST4_MIN_BLOCK) break;
    const std::uint8_t* const block = data + at;
    std::vector<std::uint8_t> payload(n), out(n);
    std::uint8_t tail[ST4_TAIL_SIZE];
    if (st4_encode_block(encoder.get(), block, payload.data(), n, tail) != ST4_OK ||
        st4_decode_block(decoder.get(), payload.data(), tail, out.data(), n) != ST4_OK ||
        !std::equal(out.begin(), out.end(), block))
      std::abort();
  }
  return 0;
}
