// Does st4_decode return on any bytes at all, inside a destination of exactly
// st4_decode_bound bytes, with a result that holds: for the plain form, ST4_OK
// only for the very stream st4_encode writes for what it restored, and
// ST4_ERROR_DAMAGED with the whole blocks before the damage, restored as their
// own stream restores; for bytes that begin with the checked form's magic,
// one of its results? And does st4_stream_code_at, reading the bytes at
// offsets, frame them as st4_decode does: the same result and the same bytes
// restored? The stream it runs on has first been given half the bytes and
// reset, and is reset after it for one more run in pieces, which must restore
// the same.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "framing.h"
#include "st4.h"

namespace {

// Short inputs keep each run fast. They hold one block, or one and the
// damage after it; several blocks take the same paths in each block.
constexpr std::size_t maxFuzzInput = 1 << 16;

struct Restored {
  int result;
  std::vector<std::uint8_t> out;
};

Restored decodeChecked(const std::uint8_t* data, std::size_t size) {
  const std::size_t bound = st4_decode_bound(size);
  Restored r{ST4_ERROR_DAMAGED, std::vector<std::uint8_t>(bound)};
  std::size_t written = bound + 1;
  r.result = st4_decode(data, size, r.out.data(), bound, &written, 1);
  if (written > bound) std::abort();
  r.out.resize(written);
  if (size > 0 && data[0] == st4::magic[0]) {
    if (r.result != ST4_OK && r.result != ST4_ERROR_DAMAGED && r.result != ST4_ERROR_CHECKSUM &&
        r.result != ST4_ERROR_TRUNCATED && r.result != ST4_ERROR_TRAILING)
      std::abort();
    return r;
  }
  if (r.result != ST4_OK && r.result != ST4_NOT_CYCLIC && r.result != ST4_ERROR_DAMAGED)
    std::abort();

  if (r.result == ST4_OK) {
    std::vector<std::uint8_t> again(st4_encode_bound(written));
    std::size_t length = 0;
    if (st4_encode(r.out.data(), written, again.data(), again.size(), &length, 1) != ST4_OK ||
        length != size || !std::equal(again.begin(), again.end(), data))
      std::abort();
  }
  if (r.result == ST4_ERROR_DAMAGED && written > 0) {
    // The blocks restored are whole sorted records of blocks of at most
    // ST4_BLOCK_SIZE bytes; the stream of just those must restore to the
    // same bytes without damage.
    const std::size_t blocks = (written + ST4_BLOCK_SIZE - 1) / ST4_BLOCK_SIZE;
    const std::size_t prefix = 1 + blocks * ST4_TAIL_SIZE + written;
    if (prefix >= size) std::abort();
    const Restored before = decodeChecked(data, prefix);
    if (before.result == ST4_ERROR_DAMAGED || before.out != r.out) std::abort();
  }
  return r;
}

struct Ends {
  const std::uint8_t* src;
  std::size_t size;
  std::vector<std::uint8_t> dst;
};

int readEnd(void* opaque, std::uint8_t* dst, std::size_t n, std::uint64_t at) {
  const auto& e = *static_cast<const Ends*>(opaque);
  if (at > e.size || n > e.size - at) std::abort();
  std::memcpy(dst, e.src + at, n);
  return 0;
}

int writeEnd(void* opaque, const std::uint8_t* src, std::size_t n, std::uint64_t at) {
  auto& e = *static_cast<Ends*>(opaque);
  if (at > e.dst.size() || n > e.dst.size() - at) std::abort();
  std::memcpy(e.dst.data() + at, src, n);
  return 0;
}

// Decodes src[0..size-1] on a stream in one piece, ended; the result as
// st4_decode gives it.
Restored decodeInPieces(st4_stream* stream, const std::uint8_t* src, std::size_t size) {
  Restored r{ST4_OK, std::vector<std::uint8_t>(st4_decode_bound(size))};
  st4_in_buffer in = {src, size, 0};
  st4_out_buffer out = {r.out.data(), r.out.size(), 0};
  int result;
  do result = st4_stream_code(stream, &out, &in, ST4_END);
  while (result == ST4_OK);
  r.result = result == ST4_DONE ? ST4_OK : result;
  r.out.resize(out.pos);
  return r;
}

void decodeAtChecked(const std::uint8_t* data, std::size_t size, const Restored& whole) {
  st4_stream* const stream = st4_decode_stream_create(1);
  if (!stream) std::abort();
  std::vector<std::uint8_t> room(64);
  st4_in_buffer half = {data, size / 2, 0};
  st4_out_buffer out = {room.data(), room.size(), 0};
  st4_stream_code(stream, &out, &half, ST4_RUN);
  if (st4_stream_reset(stream) != ST4_OK) std::abort();
  Ends ends{data, size, std::vector<std::uint8_t>(st4_decode_bound(size))};
  st4_io io = {size, readEnd, writeEnd, &ends, 0, 0, 0};
  const int result = st4_stream_code_at(stream, &io);
  if ((result == ST4_DONE ? ST4_OK : result) != whole.result || io.written != whole.out.size() ||
      !std::equal(whole.out.begin(), whole.out.end(), ends.dst.begin()))
    std::abort();
  if (st4_stream_reset(stream) != ST4_OK) std::abort();
  const Restored again = decodeInPieces(stream, data, size);
  st4_stream_free(stream);
  if (again.result != whole.result || again.out != whole.out) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > maxFuzzInput) return 0;
  decodeAtChecked(data, size, decodeChecked(data, size));
  return 0;
}
