// Does a stream coded in pieces give what the whole-buffer call gives, the
// same bytes and the same result, whatever the pieces, the room for output
// and the thread count? The first byte chooses the direction, the thread
// count and, encoding, the form; the next two seed the cuts; the rest is the
// input.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "st4.h"

namespace {

constexpr std::size_t maxFuzzInput = 1 << 16;

using Bytes = std::vector<std::uint8_t>;

// Lengths of pieces and rooms, from 1 up to 4 KiB, most of them short.
struct Cuts {
  std::uint32_t state;
  std::size_t next() {
    state = state * 1103515245u + 12345u;
    const std::uint32_t r = state >> 16;
    return 1 + (r & 0xF ? r % 17 : r % 4096);
  }
};

struct Coded {
  int result;
  Bytes bytes;
};

Coded whole(bool encode, bool checked, const Bytes& src) {
  const unsigned flags = checked ? ST4_FLAG_CHECKED : 0;
  Bytes dst(encode ? st4_encode2_bound(src.size(), flags) : st4_decode_bound(src.size()));
  std::size_t written = 0;
  const int r =
      encode ? st4_encode2(src.data(), src.size(), dst.data(), dst.size(), &written, 1, flags)
             : st4_decode(src.data(), src.size(), dst.data(), dst.size(), &written, 1);
  dst.resize(written);
  return {r == ST4_OK ? ST4_DONE : r, dst};
}

Coded pieces(bool encode, bool checked, const Bytes& src, int threads, Cuts cuts) {
  st4_stream* const s = encode ? st4_encode_stream_create(threads) : st4_decode_stream_create(threads);
  if (!s || (checked && st4_stream_set_parameter(s, ST4_PARAMETER_CHECKED, 1) != ST4_OK))
    std::abort();
  Coded c{ST4_OK, {}};
  Bytes room(4096);
  std::size_t at = 0;
  st4_in_buffer in = {src.data(), 0, 0};
  // Each call makes progress, so a stream that stops making it hangs.
  for (std::size_t calls = 0; c.result == ST4_OK; ++calls) {
    if (calls > 4 * (src.size() + 64) + 1000) std::abort();
    if (in.pos == in.size && at < src.size()) {
      const std::size_t n = std::min(cuts.next(), src.size() - at);
      in = {src.data() + at, n, 0};
      at += n;
    }
    st4_out_buffer out = {room.data(), std::min(cuts.next(), room.size()), 0};
    c.result = st4_stream_code(s, &out, &in, at == src.size() ? ST4_END : ST4_RUN);
    if (c.result < 0 && out.pos != 0) std::abort();  // a failure hands back nothing
    c.bytes.insert(c.bytes.end(), room.begin(), room.begin() + static_cast<long>(out.pos));
  }
  st4_stream_free(s);
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3 || size > maxFuzzInput) return 0;
  const bool encode = data[0] & 1;
  const int threads = 1 + (data[0] >> 1 & 1);
  const bool checked = encode && (data[0] >> 2 & 1);
  const Bytes src(data + 3, data + size);
  const Coded expected = whole(encode, checked, src);
  const Coded got = pieces(encode, checked, src, threads, {std::uint32_t{data[1]} << 8 | data[2]});
  if (got.result != expected.result || got.bytes != expected.bytes) std::abort();
  return 0;
}
