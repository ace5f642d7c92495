// Does the checked stream of any input restore to it, alone and twice in a
// row, and does every cut of it and every change of one of its bytes fail,
// with whole blocks of the input before the fault and nothing else? The
// first byte chooses a cut or a change and the thread count, the next two
// the place, the fourth the new value; the rest is the input.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "st4.h"

namespace {

constexpr std::size_t maxFuzzInput = 1 << 16;

using Bytes = std::vector<std::uint8_t>;

struct Restored {
  int result;
  Bytes bytes;
};

Restored decode(const Bytes& stream, int threads) {
  Restored r{ST4_ERROR_MEMORY, Bytes(st4_decode_bound(stream.size()))};
  std::size_t written = r.bytes.size() + 1;
  r.result = st4_decode(stream.data(), stream.size(), r.bytes.data(), r.bytes.size(), &written,
                        threads);
  if (written > r.bytes.size()) std::abort();
  r.bytes.resize(written);
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4 || size > maxFuzzInput) return 0;
  const bool cut = data[0] & 1;
  const int threads = 1 + (data[0] >> 1 & 1);
  const std::size_t place = std::size_t{data[1]} << 8 | data[2];
  const Bytes input(data + 4, data + size);

  Bytes stream(st4_encode2_bound(input.size(), ST4_FLAG_CHECKED));
  std::size_t length = 0;
  if (st4_encode2(input.data(), input.size(), stream.data(), stream.size(), &length, threads,
                  ST4_FLAG_CHECKED) != ST4_OK ||
      length != stream.size())
    std::abort();
  const Restored whole = decode(stream, threads);
  if (whole.result != ST4_OK || whole.bytes != input) std::abort();
  Bytes twice = stream;
  twice.insert(twice.end(), stream.begin(), stream.end());
  Bytes both = input;
  both.insert(both.end(), input.begin(), input.end());
  const Restored again = decode(twice, threads);
  if (again.result != ST4_OK || again.bytes != both) std::abort();

  // Cuts leave at least a byte; a change is to another value. Only a first
  // byte made a header byte reads as a plain stream, whose damage may show
  // as a block not cyclic, with its bytes written.
  const std::size_t at = cut ? 1 + place % (stream.size() - 1) : place % stream.size();
  Bytes damaged(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(cut ? at : stream.size()));
  if (!cut) damaged[at] = static_cast<std::uint8_t>(data[3] != damaged[at] ? data[3] : data[3] + 1);
  const Restored r = decode(damaged, threads);
  if (!cut && at == 0 && damaged[0] <= 21) {
    if (r.result == ST4_OK) std::abort();
    return 0;
  }
  if (r.result >= 0) std::abort();
  if (r.bytes.size() % ST4_BLOCK_SIZE != 0 && r.bytes.size() != input.size()) std::abort();
  if (!std::equal(r.bytes.begin(), r.bytes.end(), input.begin())) std::abort();
  return 0;
}
