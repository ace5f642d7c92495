// Calls of the public API that several test files make alike.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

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

struct FreeStream {
  void operator()(st4_stream* s) const { st4_stream_free(s); }
};
using Stream = std::unique_ptr<st4_stream, FreeStream>;

// A new stream of either direction; the test ends where none can be had.
inline Stream makeStream(bool encode, int threads) {
  Stream s(encode ? st4_encode_stream_create(threads) : st4_decode_stream_create(threads));
  if (!s) std::abort();
  return s;
}

// A block callback that keeps what each block reports, in a
// std::vector<st4_block_info>.
inline void record(const st4_block_info* block, void* opaque) {
  static_cast<std::vector<st4_block_info>*>(opaque)->push_back(*block);
}

// Codes src on stream s in pieces of piece bytes into a room of room bytes,
// the input's end told with its last piece, as st4.h's loop does; counts the
// calls in *calls when given.
inline Coded codePieces(st4_stream* s, const Bytes& src, std::size_t piece, std::size_t room,
                        std::size_t* calls = nullptr) {
  Coded r{ST4_OK, {}};
  Bytes buffer(room);
  std::size_t at = 0;
  st4_in_buffer in = {src.data(), 0, 0};
  do {
    if (in.pos == in.size && at < src.size()) {
      const std::size_t n = std::min(piece, src.size() - at);
      in = {src.data() + at, n, 0};
      at += n;
    }
    st4_out_buffer out = {buffer.data(), buffer.size(), 0};
    r.result = st4_stream_code(s, &out, &in, at == src.size() ? ST4_END : ST4_RUN);
    r.bytes.insert(r.bytes.end(), buffer.begin(), buffer.begin() + static_cast<long>(out.pos));
    if (calls) ++*calls;
  } while (r.result == ST4_OK);
  return r;
}
