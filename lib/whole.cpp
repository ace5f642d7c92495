// Whole streams in memory, on the stream engine: all the input in one piece,
// with room for all the output.
#include "framing.h"
#include "stream.h"

namespace st4 {
namespace {

// Runs a stream over src into dst and frees it; the room was checked, so
// every call makes progress.
int run(st4_stream* stream, const std::uint8_t* src, std::size_t size, std::uint8_t* dst,
        std::size_t capacity, std::size_t* written) {
  // The callers pass a failed createStream straight on as null, so it becomes a memory error here
  // and needs no check of theirs beyond skipping the setup.
  if (!stream) return ST4_ERROR_MEMORY;
  st4_in_buffer in = {src, size, 0};
  st4_out_buffer out = {dst, capacity, 0};
  int result;
  // ST4_OK means that the stream has more to do; ST4_DONE or an error ends the loop.
  do result = st4_stream_code(stream, &out, &in, ST4_END);
  while (result == ST4_OK);
  // Errors come this way too, so the stream is freed on them and written tells how many bytes came
  // out before the failure.
  st4_stream_free(stream);
  *written = out.pos;
  return result == ST4_DONE ? ST4_OK : result;
}

}  // namespace
}  // namespace st4

extern "C" {

size_t st4_encode2_bound(size_t size, unsigned flags) {
  if ((flags & ~unsigned{ST4_FLAG_CHECKED}) != 0) return 0;
  return st4::encodedLength(size, (flags & ST4_FLAG_CHECKED) != 0);
}

size_t st4_encode_bound(size_t size) { return st4_encode2_bound(size, 0); }

// The test for zero keeps an empty input from wrapping round to the largest size_t: 10 gives 9, 1
// and 0 both give 0.
size_t st4_decode_bound(size_t size) { return size > 0 ? size - 1 : 0; }

int st4_encode2(const uint8_t* src, size_t size, uint8_t* dst, size_t capacity, size_t* written,
                int threads, unsigned flags) {
  if (!written || threads < 0 || (size > 0 && (!src || !dst)) ||
      (flags & ~unsigned{ST4_FLAG_CHECKED}) != 0)
    return ST4_ERROR_ARGUMENT;
  *written = 0;
  const bool checked = (flags & ST4_FLAG_CHECKED) != 0;
  const std::size_t bound = st4_encode2_bound(size, flags);
  // The flags have passed by now, so a bound of 0 is accepted only for empty input in the
  // unchecked form, which succeeds below without a stream.
  if (bound == 0 && (size > 0 || checked)) return ST4_ERROR_ARGUMENT;
  if (capacity < bound) return ST4_ERROR_DST_SIZE;
  if (bound == 0) return ST4_OK;
  // Only an empty checked input gets here with a null dst: the first test lets it by, yet its
  // bound is not 0.
  if (!dst) return ST4_ERROR_ARGUMENT;
  st4_stream* const stream = st4::createStream(st4::encoding, threads);
  if (stream) {
    st4::expect(stream, size, size);
    st4_stream_set_parameter(stream, ST4_PARAMETER_CHECKED, checked);
  }
  return st4::run(stream, src, size, dst, capacity, written);
}

int st4_encode(const uint8_t* src, size_t size, uint8_t* dst, size_t capacity, size_t* written,
               int threads) {
  return st4_encode2(src, size, dst, capacity, written, threads, 0);
}

int st4_decode(const uint8_t* src, size_t size, uint8_t* dst, size_t capacity, size_t* written,
               int threads) {
  if (!written || threads < 0 || (size > 0 && !src)) return ST4_ERROR_ARGUMENT;
  *written = 0;
  if (size == 0) return ST4_OK;
  const std::size_t total = st4::framedLength(src, size);
  // Refused before a stream exists, so dst is untouched and written stays 0.
  if (total > capacity) return ST4_ERROR_DST_SIZE;
  if (total > 0 && !dst) return ST4_ERROR_ARGUMENT;
  st4_stream* const stream = st4::createStream(st4::decoding, threads);
  if (stream) st4::expect(stream, size, total);
  return st4::run(stream, src, size, dst, capacity, written);
}

}  // extern "C"
