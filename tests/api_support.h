// Calls of the public API that several test files make alike.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>

#include "st4.h"
#include "support.h"

using Encoder = std::unique_ptr<st4_encoder, decltype(&st4_encoder_free)>;
using Decoder = std::unique_ptr<st4_decoder, decltype(&st4_decoder_free)>;

struct Coded {
  int result;
  Bytes bytes;
};

// One stream call into a destination of exactly its bound, so that the
// sanitizers see any write past it.
template <typename Call, typename Bound>
Coded codeStream(Call call, Bound bound, const Bytes& src, int threads) {
  Coded c{ST4_ERROR_MEMORY, Bytes(bound(src.size()))};
  std::size_t written = SIZE_MAX;
  c.result = call(src.data(), src.size(), c.bytes.data(), c.bytes.size(), &written, threads);
  EXPECT_LE(written, c.bytes.size());
  c.bytes.resize(std::min(written, c.bytes.size()));
  return c;
}

inline Coded encodeStream(const Bytes& input, int threads) {
  return codeStream(st4_encode, st4_encode_bound, input, threads);
}

inline Coded decodeStream(const Bytes& stream, int threads) {
  return codeStream(st4_decode, st4_decode_bound, stream, threads);
}
