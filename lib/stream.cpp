// Whole streams in memory, block-parallel. Every block has a fixed place in
// both the stream and the input, so workers take blocks in any order and
// write them where they belong; the output cannot depend on the thread count.
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "framing.h"
#include "st4.h"
#include "threads.h"

namespace st4 {
namespace {

// One block of a stream: where its record starts and how long its block is.
struct Record {
  std::size_t from;
  std::size_t length;
};

unsigned threadCount(int threads, std::size_t blocks, std::size_t perThreadBytes) {
  const std::size_t wanted = threads == 0 ? autoThreads(perThreadBytes)
                                          : std::min<std::size_t>(threads, maxThreads);
  return static_cast<unsigned>(std::max<std::size_t>(1, std::min(wanted, blocks)));
}

// Runs work(context, i) for every i < blocks on up to threads threads, the
// caller's among them, each with a context of its own from create (freed
// with destroy). A thread that cannot start or get a context takes no
// blocks; false if no thread could, with blocks left undone.
template <typename Create, typename Destroy, typename Work>
bool forEachBlock(unsigned threads, std::size_t blocks, Create create, Destroy destroy,
                  Work work) {
  std::atomic<std::size_t> next{0};
  auto run = [&] {
    auto* const context = create();
    if (!context) return;
    for (std::size_t i; (i = next.fetch_add(1)) < blocks;) work(context, i);
    destroy(context);
  };
  std::vector<std::thread> helpers;
  try {
    helpers.reserve(threads - 1);
    for (unsigned t = 1; t < threads; ++t) helpers.emplace_back(run);
  } catch (...) {
    // Fewer threads do the same work.
  }
  run();
  for (std::thread& helper : helpers) helper.join();
  return next.load() >= blocks;
}

// The records of a stream body after header byte k, up to the first that
// breaks the framing; damaged tells whether one did.
std::vector<Record> records(std::size_t size, int k, bool& damaged) {
  std::vector<Record> list;
  const std::size_t capacity = std::size_t{1} << k;
  std::size_t at = 1, previous = 0;
  damaged = false;
  while (at < size) {
    const std::size_t left = size - at;
    // A stream that ends within a tail or right after it ends with a raw
    // block of those bytes.
    const std::size_t length =
        left <= tailLength ? left : std::min(capacity, left - tailLength);
    const bool raw = left <= tailLength;
    if (!fitsFraming(k, previous, length) || (!raw && length < minSortedBlock)) {
      damaged = true;
      break;
    }
    list.push_back({at, length});
    at += raw ? length : tailLength + length;
    previous = length;
  }
  return list;
}

int encode(const std::uint8_t* src, std::size_t size, std::uint8_t* dst, std::size_t capacity,
           std::size_t* written, int threads) {
  if (!written || threads < 0 || (size > 0 && (!src || !dst))) return ST4_ERROR_ARGUMENT;
  *written = 0;
  const std::size_t bound = st4_encode_bound(size);
  if (size > 0 && bound == 0) return ST4_ERROR_ARGUMENT;
  if (capacity < bound) return ST4_ERROR_DST_SIZE;
  if (size == 0) return ST4_OK;
  const std::size_t first = std::min(size, blockSize);
  const std::size_t blocks = (size + blockSize - 1) / blockSize;
  dst[0] = headerByte(first);
  const auto context = static_cast<std::uint32_t>(first);
  const bool done = forEachBlock(
      threadCount(threads, blocks, st4_encoder_memory(context)), blocks,
      [&] { return first < minSortedBlock ? nullptr : st4_encoder_create(context); },
      st4_encoder_free,
      [&](st4_encoder* encoder, std::size_t i) {
        const std::size_t n = std::min(blockSize, size - i * blockSize);
        const std::uint8_t* const in = src + i * blockSize;
        std::uint8_t* const out = dst + 1 + i * (blockSize + tailLength);
        st4_encode_block(encoder, in, out + tailLength, static_cast<std::uint32_t>(n), out);
      });
  if (!done && first >= minSortedBlock) return ST4_ERROR_MEMORY;
  // A last block too short to sort goes out raw.
  const std::size_t last = size - (blocks - 1) * blockSize;
  if (last < minSortedBlock) std::memcpy(dst + bound - last, src + size - last, last);
  *written = bound;
  return ST4_OK;
}

int decode(const std::uint8_t* src, std::size_t size, std::uint8_t* dst, std::size_t capacity,
           std::size_t* written, int threads) {
  if (!written || threads < 0 || (size > 0 && !src)) return ST4_ERROR_ARGUMENT;
  *written = 0;
  if (size == 0) return ST4_OK;
  const int k = src[0];
  bool damaged = k > maxHeader || size == 1;
  const std::vector<Record> list = damaged ? std::vector<Record>{} : records(size, k, damaged);
  std::size_t total = 0;
  for (const Record& r : list) total += r.length;
  if (total > capacity) return ST4_ERROR_DST_SIZE;
  if (total > 0 && !dst) return ST4_ERROR_ARGUMENT;

  // Blocks are sorted but for a raw last one; each result is kept so that the
  // first damaged block decides how much of the output stands.
  const std::size_t sorted =
      !list.empty() && size - list.back().from <= tailLength ? list.size() - 1 : list.size();
  std::vector<int> result(list.size(), ST4_OK);
  std::atomic<std::size_t> firstDamaged{list.size()};
  const auto context = static_cast<std::uint32_t>(list.empty() ? 0 : list.front().length);
  const bool done = sorted == 0 || forEachBlock(
      threadCount(threads, sorted, st4_decoder_memory(context)), sorted,
      [&] { return st4_decoder_create(context); }, st4_decoder_free,
      [&](st4_decoder* decoder, std::size_t i) {
        if (i > firstDamaged.load()) return;  // past the damage, nothing of it stands
        const Record& r = list[i];
        result[i] = st4_decode_block(decoder, src + r.from + tailLength, src + r.from,
                                     dst + i * blockSize, static_cast<std::uint32_t>(r.length));
        if (result[i] == ST4_ERROR_DAMAGED) {
          std::size_t seen = firstDamaged.load();
          while (i < seen && !firstDamaged.compare_exchange_weak(seen, i)) {
          }
        }
      });
  if (!done) return ST4_ERROR_MEMORY;
  if (sorted < list.size()) {
    const Record& r = list.back();
    std::memcpy(dst + sorted * blockSize, src + r.from, r.length);
  }
  int status = ST4_OK;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (result[i] == ST4_ERROR_DAMAGED) return ST4_ERROR_DAMAGED;
    if (result[i] == ST4_NOT_CYCLIC) status = ST4_NOT_CYCLIC;
    *written += list[i].length;
  }
  return damaged ? ST4_ERROR_DAMAGED : status;
}

}  // namespace
}  // namespace st4

extern "C" {

size_t st4_encode_bound(size_t size) {
  if (size == 0) return 0;
  const size_t record = st4::blockSize + st4::tailLength;
  const size_t full = size / st4::blockSize, last = size % st4::blockSize;
  const size_t lastRecord = last >= st4::minSortedBlock ? last + st4::tailLength : last;
  if (full > (SIZE_MAX - 1 - lastRecord) / record) return 0;
  return 1 + full * record + lastRecord;
}

size_t st4_decode_bound(size_t size) { return size > 0 ? size - 1 : 0; }

// Exceptions stop here: the only ones are failed allocations.
int st4_encode(const uint8_t* src, size_t size, uint8_t* dst, size_t capacity, size_t* written,
               int threads) {
  try {
    return st4::encode(src, size, dst, capacity, written, threads);
  } catch (...) {
    return ST4_ERROR_MEMORY;
  }
}

int st4_decode(const uint8_t* src, size_t size, uint8_t* dst, size_t capacity, size_t* written,
               int threads) {
  try {
    return st4::decode(src, size, dst, capacity, written, threads);
  } catch (...) {
    return ST4_ERROR_MEMORY;
  }
}

}  // extern "C"
