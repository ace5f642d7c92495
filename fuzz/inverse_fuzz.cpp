// Does the inverse return on any payload and tail at all, inside its buffers
// and with bounded memory, and say ST4_OK only for a block that the forward
// sort maps back to the payload and tail it was given?
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "st4.h"

namespace {

// Short inputs keep each run fast; block size does not change the code paths.
constexpr std::size_t maxFuzzInput = 1 << 16;
// A small capacity would make thousands of blocks of a short input; the
// blocks after these few take the same paths again.
constexpr int maxBlocks = 8;

}  // namespace

// The input is read as a stream with a block capacity of its own: a header
// byte k giving the capacity 2^k, then records of a four-byte tail and a
// payload of up to the length of the block before it, so that one decoder
// sees several blocks of falling lengths. A record with less than
// ST4_MIN_BLOCK payload bytes ends the input, as it ends a stream.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > maxFuzzInput) return 0;
  const unsigned k = data[0];
  // Capacities that do not fit in 32 bits are never read as blocks.
  if (k >= 32) return 0;
  std::size_t request = std::size_t{1} << k;
  std::size_t at = 1;
  std::unique_ptr<st4_decoder, decltype(&st4_decoder_free)> decoder(nullptr, st4_decoder_free);
  std::unique_ptr<st4_encoder, decltype(&st4_encoder_free)> encoder(nullptr, st4_encoder_free);
  for (int blocks = 0; blocks < maxBlocks && size - at > ST4_TAIL_SIZE; ++blocks) {
    const std::uint8_t* const tail = data + at;
    at += ST4_TAIL_SIZE;
    const auto n = static_cast<std::uint32_t>(std::min(request, size - at));
    if (n < ST4_MIN_BLOCK) return 0;
    // Contexts for exactly the first block's length, as mellick creates
    // them, so that the sanitizers see any access beyond it.
    if (blocks == 0) {
      decoder.reset(st4_decoder_create(n));
      encoder.reset(st4_encoder_create(n));
      if (!decoder || !encoder) std::abort();
    }
    const std::vector<std::uint8_t> payload(data + at, data + at + n);
    at += n;
    request = n;
    std::vector<std::uint8_t> out(n);
    const int result = st4_decode_block(decoder.get(), payload.data(), tail, out.data(), n);
    if (result == ST4_ERROR_DAMAGED) return 0;  // mellick stops at a damaged block
    if (result != ST4_OK && result != ST4_NOT_CYCLIC) std::abort();
    if (result == ST4_OK) {
      std::uint8_t again[ST4_TAIL_SIZE];
      if (st4_encode_block(encoder.get(), out.data(), out.data(), n, again) != ST4_OK ||
          !std::equal(again, again + ST4_TAIL_SIZE, tail) || out != payload)
        std::abort();
    }
  }
  return 0;
}
