#include "blocksort.h"

#include <algorithm>
#include <cstring>

namespace st4::forward {

namespace {

constexpr std::size_t pairCount = 65536;

// Little-endian loads, spelled out so that the keys are the same on any host;
// compilers turn each into a single load.
std::uint32_t load16(const std::uint8_t* p) { return p[0] | std::uint32_t{p[1]} << 8; }

std::uint32_t load32(const std::uint8_t* p) {
  return p[0] | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 | std::uint32_t{p[3]} << 24;
}

// Reads a fourth byte, so the byte after p[2] must be part of the buffer.
std::uint32_t load24(const std::uint8_t* p) { return load32(p) & 0xFFFFFF; }

std::uint64_t load64(const std::uint8_t* p) {
  return std::uint64_t{p[0]} | std::uint64_t{p[1]} << 8 | std::uint64_t{p[2]} << 16 |
         std::uint64_t{p[3]} << 24 | std::uint64_t{p[4]} << 32 | std::uint64_t{p[5]} << 40 |
         std::uint64_t{p[6]} << 48 | std::uint64_t{p[7]} << 56;
}

bool allSame(std::uint64_t v) { return v == (v & 0xFF) * 0x0101010101010101u; }

// Bytes that two little-endian words share from the lowest one up; the
// words differ.
std::size_t sameLow(std::uint64_t a, std::uint64_t b) {
  return static_cast<std::size_t>(__builtin_ctzll(a ^ b)) / 8;
}

// First index in [from, limit) whose byte is not c, or limit.
std::size_t runEnd(const std::uint8_t* block, std::size_t from, std::size_t limit, std::uint8_t c) {
  const std::uint64_t all = 0x0101010101010101u * c;
  for (; from + 8 <= limit; from += 8) {
    const std::uint64_t v = load64(block + from);
    if (v != all) return from + sameLow(v, all);
  }
  while (from < limit && block[from] == c) ++from;
  return from;
}

// Pass 2 places four rows at a time: all four counters are read before any is
// written, and a key that repeats inside the group takes the rows next to its
// earlier copies. Rows of one pass-1 bucket often share their nearer pair
// (text, above all), and would otherwise each wait for the counter store of
// the row before.
struct Ranks {
  std::uint32_t b, c, d;
};

Ranks ranks(std::uint32_t ka, std::uint32_t kb, std::uint32_t kc, std::uint32_t kd) {
  return {std::uint32_t{ka == kb}, std::uint32_t{ka == kc} + (kb == kc),
          std::uint32_t{ka == kd} + (kb == kd) + (kc == kd)};
}

// Pair counts: every cyclic adjacent pair (B[p-1], B[p]) once. A stretch of
// one repeated byte is counted in one step.
void countPairs(const std::uint8_t* block, std::size_t n, std::int32_t* count) {
  std::fill(count, count + pairCount, 0);
  ++count[std::uint32_t{block[0]} << 8 | block[n - 1]];
  std::size_t p = 1;
  while (p + 7 <= n) {
    const std::uint64_t q = load64(block + p - 1);
    if (allSame(q)) {
      const std::uint8_t c = block[p];
      const std::size_t e = runEnd(block, p + 7, n, c);
      count[std::uint32_t{c} << 8 | c] += static_cast<std::int32_t>(e - p);
      p = e;
      continue;
    }
    ++count[q & 0xFFFF];
    ++count[q >> 8 & 0xFFFF];
    ++count[q >> 16 & 0xFFFF];
    ++count[q >> 24 & 0xFFFF];
    p += 4;
  }
  for (; p < n; ++p) ++count[load16(block + p - 1)];
}

// Exclusive running sum in bucket order: counts become bucket starts.
void startBuckets(std::int32_t* count) {
  std::int32_t sum = 0;
  for (std::size_t x = 0; x < pairCount; ++x) {
    const std::int32_t c = count[x];
    count[x] = sum;
    sum += c;
  }
}

// Position i with the block taken cyclically, for the few rows whose window
// wraps around the block ends.
void placeWrapped(const std::uint8_t* block, std::size_t n, std::size_t i, std::int32_t* count,
                  std::uint32_t* rows) {
  auto at = [&](std::size_t back) { return std::uint32_t{block[(i + n - back) % n]}; };
  const std::uint32_t key = at(3) << 8 | at(4);
  rows[count[key]++] = at(2) | at(1) << 8 | std::uint32_t{block[i]} << 16;
}

// Pass 1: rows in order of (B[i-3], B[i-4]), ties in position order.
void placeByFarPair(const std::uint8_t* block, std::size_t n, std::int32_t* count,
                    std::uint32_t* out) {
  // The rows go to 65,536 write streams, far more than the cache keeps, so
  // the lines that the rows this many positions on go to are fetched early.
  constexpr std::size_t ahead = 32;
  for (std::size_t i = 0; i < 4; ++i) placeWrapped(block, n, i, count, out);
  std::size_t i = 4;
  while (i + ahead + 4 <= n) {
    const std::uint64_t q = load64(block + i - 4);
    if (allSame(q)) {
      // A run: every row up to its end has the run's byte in all three places.
      const std::uint8_t c = block[i];
      const std::size_t e = runEnd(block, i + 4, n - 1, c);
      std::int32_t& bucket = count[std::uint32_t{c} << 8 | c];
      std::fill_n(out + bucket, e - i, 0x010101u * c);
      bucket += static_cast<std::int32_t>(e - i);
      i = e;
      continue;
    }
    const std::uint64_t later = load64(block + i + ahead - 4);
    __builtin_prefetch(out + count[later & 0xFFFF], 1);
    __builtin_prefetch(out + count[later >> 8 & 0xFFFF], 1);
    __builtin_prefetch(out + count[later >> 16 & 0xFFFF], 1);
    __builtin_prefetch(out + count[later >> 24 & 0xFFFF], 1);
    const auto ka = static_cast<std::uint32_t>(q & 0xFFFF);
    const auto kb = static_cast<std::uint32_t>(q >> 8 & 0xFFFF);
    const auto kc = static_cast<std::uint32_t>(q >> 16 & 0xFFFF);
    const auto kd = static_cast<std::uint32_t>(q >> 24 & 0xFFFF);
    out[count[ka]++] = load24(block + i - 2);
    out[count[kb]++] = load24(block + i - 1);
    out[count[kc]++] = load24(block + i);
    out[count[kd]++] = load24(block + i + 1);
    i += 4;
  }
  for (; i < n - 1; ++i) {
    const std::uint32_t key = load16(block + i - 4);
    out[count[key]++] = load24(block + i - 2);
  }
  placeWrapped(block, n, n - 1, count, out);
}

// Pass 2: rows walked backwards into the ends of their (B[i-1], B[i-2])
// buckets, which keeps the pass-1 order among equal nearer pairs.
void placeByNearPair(const std::uint32_t* in, std::size_t n, std::int32_t* count,
                     std::uint8_t* block) {
  std::size_t r = n;
  while (r >= 4) {
    const std::uint32_t va = in[r - 1], vb = in[r - 2], vc = in[r - 3], vd = in[r - 4];
    if (va == vb && vb == vc && vc == vd) {
      // Four equal rows: find where the stretch of equal rows starts, two
      // rows a step, and write it as one run of its symbol.
      std::size_t s = r - 4;
      while (s >= 2 && in[s - 1] == va && in[s - 2] == va) s -= 2;
      while (s > 0 && in[s - 1] == va) --s;
      std::int32_t& bucket = count[va & 0xFFFF];
      bucket -= static_cast<std::int32_t>(r - s);
      std::memset(block + bucket, static_cast<int>(va >> 16), r - s);
      r = s;
      continue;
    }
    const std::uint32_t ka = va & 0xFFFF, kb = vb & 0xFFFF, kc = vc & 0xFFFF, kd = vd & 0xFFFF;
    const Ranks k = ranks(ka, kb, kc, kd);
    const std::int32_t ca = count[ka], cb = count[kb], cc = count[kc], cd = count[kd];
    const std::int32_t ra = ca - 1;
    const std::int32_t rb = cb - 1 - static_cast<std::int32_t>(k.b);
    const std::int32_t rc = cc - 1 - static_cast<std::int32_t>(k.c);
    const std::int32_t rd = cd - 1 - static_cast<std::int32_t>(k.d);
    count[ka] = ra;
    count[kb] = rb;
    count[kc] = rc;
    count[kd] = rd;
    block[ra] = static_cast<std::uint8_t>(va >> 16);
    block[rb] = static_cast<std::uint8_t>(vb >> 16);
    block[rc] = static_cast<std::uint8_t>(vc >> 16);
    block[rd] = static_cast<std::uint8_t>(vd >> 16);
    r -= 4;
  }
  while (r-- > 0) {
    const std::uint32_t v = in[r];
    block[--count[v & 0xFFFF]] = static_cast<std::uint8_t>(v >> 16);
  }
}

// Exclusive running sums of the block's byte counts. A pass of the byte sort
// keys each position on one of B[i-4] .. B[i-1], and every one of these
// takes each byte of the block once, so all four passes have these starts.
void startBytes(const std::uint8_t* block, std::size_t n, std::int32_t* start) {
  std::int32_t count[256] = {};
  for (std::size_t i = 0; i < n; ++i) ++count[block[i]];
  std::int32_t sum = 0;
  for (std::size_t b = 0; b < 256; ++b) {
    start[b] = sum;
    sum += count[b];
  }
}

// A stable pass of the byte sort: hands put(place, row) each row of `in`
// with its place, in order of the row's byte at shift, equal bytes in the
// order the rows come.
template <typename Put>
void placeByByte(const std::uint32_t* in, std::size_t n, unsigned shift,
                 const std::int32_t* start, Put put) {
  std::int32_t next[256];
  std::copy(start, start + 256, next);
  for (std::size_t r = 0; r < n; ++r) put(next[in[r] >> shift & 0xFF]++, in[r]);
}

}  // namespace

void sortByPairs(SortContext& c, const std::uint8_t* block, std::uint8_t* payload,
                 std::size_t n) {
  std::int32_t* const count = c.counters.get();
  countPairs(block, n, count);
  startBuckets(count);
  // Each bucket holds as many rows in both passes, so pass 1 leaves every
  // counter at the end of its bucket, where pass 2 starts filling. Pass 1
  // has read the whole block before pass 2 writes the payload, which may
  // therefore be the block itself.
  placeByFarPair(block, n, count, c.rows.get());
  placeByNearPair(c.rows.get(), n, count, payload);
}

void sortByBytes(SortContext& c, const std::uint8_t* block, std::uint8_t* payload,
                 std::size_t n) {
  static_assert(minPairSort <= pairCount, "the rows of a byte sort must fit the pair counters");
  std::int32_t start[256], next[256];
  startBytes(block, n, start);
  // Rows are (B[i-3], B[i-2], B[i-1], B[i]) from the lowest byte up, sorted
  // by B[i-4], then by each of their bytes in turn, going back and forth
  // between rows and the pair counters, which this shape leaves unused.
  std::uint32_t* const rows = c.rows.get();
  auto* const spare = reinterpret_cast<std::uint32_t*>(c.counters.get());
  std::copy(start, start + 256, next);
  for (std::size_t i = 0; i < 4; ++i) {
    auto at = [&](std::size_t back) { return std::uint32_t{block[(i + n - back) % n]}; };
    spare[next[at(4)]++] = at(3) | at(2) << 8 | at(1) << 16 | std::uint32_t{block[i]} << 24;
  }
  for (std::size_t i = 4; i < n; ++i) spare[next[block[i - 4]]++] = load32(block + i - 3);
  placeByByte(spare, n, 0, start, [&](std::int32_t at, std::uint32_t v) { rows[at] = v; });
  placeByByte(rows, n, 8, start, [&](std::int32_t at, std::uint32_t v) { spare[at] = v; });
  // The block has been read whole, so the payload may be the block itself.
  placeByByte(spare, n, 16, start, [&](std::int32_t at, std::uint32_t v) {
    payload[at] = static_cast<std::uint8_t>(v >> 24);
  });
}

// An encoder for blocks that all take the byte sort needs no pair counters,
// only as many words as rows for the sort's second row array.
std::size_t counterCount(std::size_t capacity) {
  return capacity < minPairSort ? capacity : pairCount;
}

bool reserve(SortContext& c, std::size_t capacity) {
  auto counters = allocateLarge<std::int32_t>(counterCount(capacity));
  auto rows = allocateLarge<std::uint32_t>(capacity);
  if (!counters || !rows) return false;
  c.counters = std::move(counters);
  c.rows = std::move(rows);
  c.capacity = capacity;
  return true;
}

std::size_t reservedBytes(std::size_t capacity) {
  return largeBytes<std::int32_t>(counterCount(capacity)) + largeBytes<std::uint32_t>(capacity);
}

void transformblock(SortContext& c, const std::uint8_t* block, std::uint8_t* payload,
                    std::size_t n) {
  if (n < minPairSort) sortByBytes(c, block, payload, n);
  else sortByPairs(c, block, payload, n);
}

}  // namespace st4::forward
