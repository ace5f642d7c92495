#include "invert.h"

#include <algorithm>
#include <cstring>

namespace st4::inverse {

namespace {

// A row's successor state is either the row itself, when its context group
// holds that one row, or groupFlag | the index of a group of several rows.
// The row walk marks in an entry the last row of a counted group, and in the
// cached entry of a group that its rows are spent.
constexpr std::uint32_t indexMask = maxBlock - 1;
constexpr std::uint32_t lastFlag = maxBlock;
constexpr std::uint32_t spentFlag = lastFlag << 1;
constexpr std::uint32_t groupFlag = spentFlag << 1;
constexpr std::uint32_t stateMask = groupFlag | indexMask;
static_assert((maxBlock & indexMask) == 0 && groupFlag < 1u << 24,
              "a state and its flags must fit below the payload byte");

// Every landmarkSpacing-th row starts a piece of the piece walk, which runs
// when at most maxCounted(n) rows are in counted groups.
constexpr std::uint32_t landmarkSpacing = 256;
constexpr std::uint32_t piecesShare = 6;
std::uint32_t maxCounted(std::uint32_t n) { return n / piecesShare + 2; }

// Lengths, for n rows, of the buffers that do not hold one entry a row.
// successor has one more for the load after a group's last row, and a bit
// map ends in a whole word. The piece walk's lengths, one more than its
// pieces, take the context bytes' buffer, and its places follow the counted
// groups (four words each, of two rows or more) in transvec.
std::size_t successors(std::uint32_t n) { return std::size_t{n} + 1; }
std::size_t bitWords(std::uint32_t n) { return n / 64 + 1; }
std::size_t piecesOf(std::uint32_t n) { return maxCounted(n) + n / landmarkSpacing + 3; }
std::size_t transvecWords(std::uint32_t n) {
  return std::max<std::size_t>(n, 2 * std::size_t{maxCounted(n)} + piecesOf(n));
}
std::size_t byteWords(std::uint32_t n) { return std::max<std::size_t>(n / 2 + 1, piecesOf(n)); }

// A little-endian load, spelled out so that runEnd finds the same byte on
// any host; compilers turn it into a single load.
std::uint64_t load64(const std::uint8_t* p) {
  return std::uint64_t{p[0]} | std::uint64_t{p[1]} << 8 | std::uint64_t{p[2]} << 16 |
         std::uint64_t{p[3]} << 24 | std::uint64_t{p[4]} << 32 | std::uint64_t{p[5]} << 40 |
         std::uint64_t{p[6]} << 48 | std::uint64_t{p[7]} << 56;
}

bool allSame(std::uint64_t v) { return v == (v & 0xFF) * 0x0101010101010101u; }

// First index in [from, limit) whose byte is not c, or limit.
std::uint32_t runEnd(const std::uint8_t* p, std::uint32_t from, std::uint32_t limit,
                     std::uint8_t c) {
  const std::uint64_t all = 0x0101010101010101u * c;
  for (; from + 8 <= limit; from += 8) {
    const std::uint64_t v = load64(p + from);
    if (v != all) return from + static_cast<std::uint32_t>(__builtin_ctzll(v ^ all)) / 8;
  }
  while (from < limit && p[from] == c) ++from;
  return from;
}

// The second and third context bytes of rows, n each, in the bytes buffer.
std::uint8_t* secondBytes(InvertContext& c) {
  return reinterpret_cast<std::uint8_t*>(c.bytes.get());
}

// Stable counting sort of the rows by payload byte into transvec; charcount
// ends up holding the bucket ends. Row j's nearest context byte is its
// bucket, so the row t[j] names has as its second one row j's bucket; that
// byte goes to second[j] in the same pass. The payload is sorted by context,
// so it runs in long stretches of one byte: each is counted and placed in
// one step, rather than each byte waiting on the counter store of the byte
// before. The run test looks at eight bytes, and where they are not one
// run, all eight are taken one by one without another test.
void sortRows(InvertContext& c, const std::uint8_t* payload, std::uint32_t n,
              std::uint8_t* second) {
  std::int32_t* const charcount = c.charcount;
  std::fill(charcount, charcount + 256, 0);
  std::uint32_t r = 0;
  while (r + 8 <= n) {
    const std::uint64_t v = load64(payload + r);
    if (allSame(v)) {
      const std::uint32_t e = runEnd(payload, r + 8, n, payload[r]);
      charcount[payload[r]] += static_cast<std::int32_t>(e - r);
      r = e;
      continue;
    }
    for (int k = 0; k < 64; k += 8) ++charcount[v >> k & 0xFF];
    r += 8;
  }
  for (; r < n; ++r) ++charcount[payload[r]];
  std::int32_t sum = 0;
  for (int b = 0; b < 256; ++b) {
    const std::int32_t count = charcount[b];
    charcount[b] = sum;
    sum += count;
  }
  std::uint32_t* const t = c.transvec.get();
  std::int32_t starts[256];
  std::copy(charcount, charcount + 256, starts);
  auto place = [&](std::uint32_t row, std::uint8_t byte, std::uint8_t bucket) {
    const std::int32_t j = charcount[byte]++;
    t[j] = row;
    second[j] = bucket;
  };
  r = 0;
  for (int b = 0; b < 256; ++b) {
    const std::uint32_t end = b < 255 ? static_cast<std::uint32_t>(starts[b + 1]) : n;
    const auto bucket = static_cast<std::uint8_t>(b);
    while (r + 8 <= end) {
      const std::uint64_t v = load64(payload + r);
      if (allSame(v)) {
        const std::uint8_t byte = payload[r];
        const std::int32_t j = charcount[byte];
        const std::uint32_t e = runEnd(payload, r + 8, end, byte);
        for (std::uint32_t k = 0; k < e - r; ++k) t[j + k] = r + k;
        std::memset(second + j, b, e - r);
        charcount[byte] = j + static_cast<std::int32_t>(e - r);
        r = e;
        continue;
      }
      for (int k = 0; k < 8; ++k) place(r + k, static_cast<std::uint8_t>(v >> 8 * k), bucket);
      r += 8;
    }
    for (; r < end; ++r) place(r, payload[r], bucket);
  }
}

// Row j's third context byte is the second one of row t[j]. Within a bucket
// t rises, so this gather reads 256 ascending streams.
void gatherThird(const std::uint32_t* t, const std::uint8_t* second, std::uint8_t* third,
                 std::uint32_t n) {
  for (std::uint32_t j = 0; j < n; ++j) third[j] = second[t[j]];
}

// Row j's context word below its nearest byte, the bucket of j.
std::uint32_t lowerContext(const std::uint32_t* t, const std::uint8_t* second,
                           const std::uint8_t* third, std::uint32_t j) {
  return std::uint32_t{second[j]} << 16 | std::uint32_t{third[j]} << 8 | third[t[j]];
}

// The set bits of v. The builtin is a library call on x86-64 without the
// POPCNT instruction.
std::uint32_t ones(std::uint64_t v) {
  v -= v >> 1 & 0x5555555555555555u;
  v = (v & 0x3333333333333333u) + (v >> 2 & 0x3333333333333333u);
  v = (v + (v >> 4)) & 0x0F0F0F0F0F0F0F0Fu;
  return static_cast<std::uint32_t>(v * 0x0101010101010101u >> 56);
}

// The number of set bits of bits up to and including bit r.
std::uint32_t rankOf(const std::uint64_t* bits, const std::uint32_t* ranks, std::uint32_t r) {
  const std::uint64_t upTo = (std::uint64_t{2} << (r & 63)) - 1;
  return ranks[r >> 6] + ones(bits[r >> 6] & upTo);
}

// ranks[w] = the bits set in bits[0..w-1]; returns all the bits set.
std::uint32_t rankBits(const std::uint64_t* bits, std::uint32_t* ranks, std::uint32_t n) {
  std::uint32_t sum = 0;
  for (std::size_t w = 0; w < bitWords(n); ++w) {
    ranks[w] = sum;
    sum += ones(bits[w]);
  }
  return sum;
}

// Whether no bit of bits in (a, b] is set, for a <= b: a test of the ends'
// words and of the ranks between them, with no count of bits.
bool noneSet(const std::uint64_t* bits, const std::uint32_t* ranks, std::uint32_t a,
             std::uint32_t b) {
  const std::uint64_t above = ~std::uint64_t{1} << (a & 63);
  const std::uint64_t upTo = (std::uint64_t{2} << (b & 63)) - 1;
  const std::uint32_t wa = a >> 6, wb = b >> 6;
  if (wa == wb) return (bits[wa] & above & upTo) == 0;
  return (bits[wa] & above) == 0 && ranks[wa + 1] == ranks[wb] && (bits[wb] & upTo) == 0;
}

bool isSet(const std::uint64_t* bits, std::uint32_t r) { return bits[r >> 6] >> (r & 63) & 1; }
void set(std::uint64_t* bits, std::uint32_t r) { bits[r >> 6] |= std::uint64_t{1} << (r & 63); }

// The set bits of a bit map of n rows, in ascending order, a word at a time.
struct SetBits {
  const std::uint64_t* bits;
  std::uint32_t n, words, word = 0;
  std::uint64_t rest;
  SetBits(const std::uint64_t* b, std::uint32_t rows)
      : bits(b), n(rows), words(static_cast<std::uint32_t>(bitWords(rows))), rest(b[0]) {}
  // The next set bit, or n when none is left.
  std::uint32_t next() {
    while (rest == 0 && ++word < words) rest = bits[word];
    if (rest == 0) return n;
    const std::uint32_t r = word * 64 + static_cast<std::uint32_t>(__builtin_ctzll(rest));
    rest &= rest - 1;
    return r;
  }
};

// What the group scan leaves for the walks: the first state, the groups
// whose counters hand out rows, and the rows of fixed groups.
struct Plan {
  std::uint32_t startState, counted, fixedRows;
};

// The row words ascend with the row, whatever the payload: nearest(r) rises
// with r, and within a bucket t rises, the sort being stable; so if
// (nearest(r), nearest(t r), ..., nearest(t^(m-1) r)) never falls as r
// rises, neither does the same with m + 1 terms, and the row word is this
// with 4. Each context's group is thus a run of rows: no sort is needed, and
// a bit map of the rows that start a group, with its ranks, tells whether
// two rows share a context.
// A row's successor is in the group of the context of the next position,
// which is the group of the row that t maps to it.
// A group is fixed when its rows are one, or when all its positions have the
// same fifth context byte, that is when the rows leading into it (the rows t
// maps it to) share one context: they are then in position order, so the
// k-th of them leads to the k-th row of the group, as in a BWT. The group of
// ctx0 holds position 0, whose predecessor is the last position, and is
// never fixed. Within a bucket t rises, so the rows leading into a group
// share a context when the first and the last of them do.
// Writes every row's successor entry and the counted groups, as the pairs
// (first row, end row) at the start of transvec: the g-th takes words 2g and
// 2g + 1, and as each group before it has two rows or more or is fixed, 2g
// is at most the group's first row; the pair is written once the group's
// rows have been read from transvec. Sets c.contexts; the start state is
// above stateMask when no row has ctx0.
Plan buildGroups(InvertContext& c, std::uint32_t n, std::uint32_t ctx0) {
  std::uint32_t* const t = c.transvec.get();
  const std::uint8_t* const second = secondBytes(c);
  const std::uint8_t* const third = second + n;
  std::uint32_t* const next = c.successor.get();
  std::uint64_t* const starts = c.bits.get();
  std::uint32_t* const ranks = c.ranks.get();
  const std::int32_t* const charcount = c.charcount;

  // A group starts where the lower bytes of the word change, and at each
  // bucket start. Keys are 24 bits, so row 0 always starts one.
  std::uint32_t previous = ~std::uint32_t{0};
  for (std::uint32_t w = 0; w < bitWords(n); ++w) {
    const std::uint32_t from = w * 64, to = std::min(n, from + 64);
    std::uint64_t bits = 0;
    for (std::uint32_t j = from; j < to; ++j) {
      const std::uint32_t key = lowerContext(t, second, third, j);
      bits |= std::uint64_t{key != previous} << (j - from);
      previous = key;
    }
    starts[w] = bits;
  }
  for (int b = 0; b < 255; ++b) {
    const auto end = static_cast<std::uint32_t>(charcount[b]);
    if (end < n) set(starts, end);
  }
  c.contexts = rankBits(starts, ranks, n);

  // ctx0's group starts at the first row of ctx0's bucket whose lower bytes
  // are not below ctx0's.
  const std::uint32_t top = ctx0 >> 24, lower = ctx0 & 0xFFFFFFu;
  const auto bucketEnd = static_cast<std::uint32_t>(charcount[top]);
  std::uint32_t from = top == 0 ? 0 : static_cast<std::uint32_t>(charcount[top - 1]);
  for (std::uint32_t to = bucketEnd; from < to;) {
    const std::uint32_t mid = from + (to - from) / 2;
    if (lowerContext(t, second, third, mid) < lower) from = mid + 1;
    else to = mid;
  }
  const std::uint32_t ctx0Row =
      from < bucketEnd && lowerContext(t, second, third, from) == lower ? from : n;

  Plan plan{~std::uint32_t{0}, 0, 0};
  std::uint32_t countedRows = 0;
  SetBits groupStarts(starts, n);
  int nearest = 0;
  for (std::uint32_t s = groupStarts.next(), e = 0; s < n; s = e) {
    e = groupStarts.next();
    while (static_cast<std::uint32_t>(charcount[nearest]) <= s) ++nearest;
    // t[k]'s payload byte is the nearest context byte of row k, the group's
    // top byte.
    const std::uint32_t byte = static_cast<std::uint32_t>(nearest) << 24;
    const bool fixed = e - s == 1 || (s != ctx0Row && noneSet(starts, ranks, t[s], t[e - 1]));
    if (fixed) {
      if (s == ctx0Row) plan.startState = s;
      for (std::uint32_t k = s; k < e; ++k) next[t[k]] = byte | k;
    } else {
      const std::uint32_t state = groupFlag | plan.counted;
      if (s == ctx0Row) plan.startState = state;
      for (std::uint32_t k = s; k < e; ++k) next[t[k]] = byte | state;
      t[2 * plan.counted] = s;
      t[2 * plan.counted + 1] = e;
      ++plan.counted;
      countedRows += e - s;
    }
  }
  plan.fixedRows = n - countedRows;
  return plan;
}

// The walk of a block the fast walks cannot follow, as a context is asked
// for more rows than it has. Each context hands out its rows in ascending
// order from the first row of its run, going on into the rows after them
// when asked too often. A walk that does not come back to ctx0 is written as
// it is; one that comes back went through rows of other contexts, so its
// bytes are wrong. The walks before it have reused every buffer, so it sorts
// the rows again.
Result exactWalk(InvertContext& c, const std::uint8_t* payload, std::uint32_t n,
                 std::uint32_t ctx0, std::uint8_t* out) {
  std::uint32_t* const t = c.transvec.get();
  std::uint8_t* const second = secondBytes(c);
  std::uint8_t* const third = second + n;
  sortRows(c, payload, n, second);
  gatherThird(t, second, third, n);
  // The walks are over, so successor is free to hold the row words. They
  // ascend with the row (see buildGroups), so a context's run is found by
  // binary search.
  std::uint32_t* const word = c.successor.get();
  int nearest = 0;
  for (std::uint32_t j = 0; j < n; ++j) {
    while (static_cast<std::uint32_t>(c.charcount[nearest]) <= j) ++nearest;
    word[j] = static_cast<std::uint32_t>(nearest) << 24 | lowerContext(t, second, third, j);
  }
  // The row words were transvec's last use, so it takes the counters.
  std::uint32_t* const nextRow = t;
  for (std::uint32_t j = 0; j < n; ++j) nextRow[j] = j;
  std::uint32_t w = ctx0;
  for (std::uint32_t i = 0; i < n; ++i) {
    const auto first = static_cast<std::uint32_t>(std::lower_bound(word, word + n, w) - word);
    if (first == n || word[first] != w) return damaged;  // no row has this context
    const std::uint32_t row = nextRow[first]++;
    if (row >= n) return damaged;
    out[i] = payload[row];
    w = w >> 8 | std::uint32_t{payload[row]} << 24;
  }
  return w == ctx0 ? damaged : notCyclic;
}

// Follows every piece, several side by side so that their loads overlap: a
// piece starts at a row marked in starts and runs through rows of fixed
// groups while the next state is an unmarked row. The pieces are numbered in
// the order of their start rows, which is the rank of the start. step(piece,
// entry) sees the successor entry of each row of a piece, and finish(piece,
// state) the state after its last row.
template <typename Step, typename Finish>
void followPieces(const std::uint32_t* next, std::uint32_t n, const std::uint64_t* starts,
                  Step step, Finish finish) {
  constexpr int chains = 32;
  std::uint32_t piece[chains], row[chains];
  std::uint32_t pieces = 0;
  SetBits pieceStarts(starts, n);
  auto begin = [&](int k) {
    const std::uint32_t r = pieceStarts.next();
    if (r == n) return false;
    piece[k] = pieces++;
    row[k] = r;
    return true;
  };
  int active = 0;
  while (active < chains && begin(active)) ++active;
  while (active > 0) {
    for (int k = 0; k < active;) {
      const std::uint32_t entry = next[row[k]];
      step(piece[k], entry);
      const std::uint32_t state = entry & stateMask;
      if (!(state & groupFlag) && !isSet(starts, state)) {
        row[k++] = state;
      } else {
        finish(piece[k], state);
        if (!begin(k)) {
          --active;
          piece[k] = piece[active];
          row[k] = row[active];
        } else {
          ++k;
        }
      }
    }
  }
}

// The regeneration. Positions sharing a context take its rows in ascending
// order. Rows whose successor is fixed name it; the others name the group of
// several rows whose counter hands out the next one. Until the exact walk
// first asks a context for more rows than it has, the fast walks take the
// rows it takes: it enters a fixed group only from rows of the one context
// leading into it, those whose payload byte is the group's top byte; it
// takes them in ascending order, and they lead to the group's rows in
// ascending order, as a counter would hand them out. That first context is
// then a counted group, whose counter has run out, or the one-row group of
// ctx0, entered at the start, whose row is taken twice. So a walk that takes
// every row once and no group past its end is the exact walk, with no need
// to check the order within fixed groups; any other walk needs the exact
// walk, and both walks return false for it.

// One row after the other. A row of a fixed group is named by one row only,
// and a counter hands out each row of its group once; so the first row that
// the walk takes twice is the start row, when that is the one row of ctx0's
// group, and no row needs a mark of its own.
bool walkRows(InvertContext& c, std::uint32_t n, const Plan& plan, std::uint8_t* out) {
  std::uint32_t* const next = c.successor.get();
  std::uint32_t* const group = c.transvec.get();
  // Each counted group keeps, in place of its end, the entry of the row it
  // hands out next, so that a step into it is one access to the group; the
  // entry after it is loaded while the walk goes on elsewhere. The entry of
  // its last row is marked, and the group's entry after it spent. next[n] is
  // there for the load after a group's last row.
  next[n] = 0;
  for (std::uint32_t g = 0; g < plan.counted; ++g) {
    next[group[2 * g + 1] - 1] |= lastFlag;
    group[2 * g + 1] = next[group[2 * g]];
  }
  const std::uint32_t start = plan.startState;
  std::uint32_t state = start, again = n;
  for (std::uint32_t i = 0; i < n; ++i) {
    std::uint32_t entry;
    if (state & groupFlag) {
      std::uint32_t* const g = group + 2 * (state & indexMask);
      entry = g[1];
      if (entry & spentFlag) return false;
      g[1] = next[++g[0]] | (entry & lastFlag) << 1;
    } else {
      if (state == again) return false;
      entry = next[state];
    }
    again = start;
    out[i] = static_cast<std::uint8_t>(entry >> 24);
    state = entry & stateMask;
  }
  return true;
}

// Many rows at a time, for blocks where few rows are in counted groups: the
// walk falls into pieces that start at a row of a counted group, at the
// start row, or at a landmark row (every landmarkSpacing-th row number, which
// cuts long stretches on most blocks), and run through rows of fixed groups
// up to the next start. Pieces share no row, since a row of a fixed group
// has one predecessor. Their lengths are found following many pieces side by
// side, then the walk goes from piece to piece to place them, and then the
// pieces are followed again, side by side, writing their bytes. Pieces are
// known by their number, the rank of their start row, and a group's rows,
// all starts, are pieces numbered one after the other.
bool walkPieces(InvertContext& c, std::uint32_t n, const Plan& plan, std::uint8_t* out) {
  std::uint32_t* const group = c.transvec.get();
  const std::uint32_t* const next = c.successor.get();
  // Only one walk runs on a block, so the bit map marks the piece starts.
  std::uint64_t* const starts = c.bits.get();
  std::uint32_t* const ranks = c.ranks.get();
  std::memset(starts, 0, bitWords(n) * sizeof *starts);
  for (std::uint32_t g = 0; g < plan.counted; ++g)
    for (std::uint32_t r = group[2 * g]; r < group[2 * g + 1]; ++r) set(starts, r);
  for (std::uint32_t r = 0; r < n; r += landmarkSpacing) set(starts, r);
  if (!(plan.startState & groupFlag)) set(starts, plan.startState);
  const std::uint32_t pieces = rankBits(starts, ranks, n);
  auto pieceOf = [&](std::uint32_t row) { return rankOf(starts, ranks, row) - 1; };
  // Each group takes four words: its next piece, its end piece, and the
  // length and end state of the next piece, so that a step into the group
  // is one access; they are spread out from the last, which never overtakes
  // a pair not yet moved.
  for (std::uint32_t g = plan.counted; g-- > 0;) {
    const std::uint32_t first = group[2 * g], end = group[2 * g + 1];
    group[4 * g] = pieceOf(first);
    group[4 * g + 1] = pieceOf(end - 1) + 1;
  }

  // The context bytes are spent, so their buffer takes the lengths; each
  // piece's end state and then its place follow the groups. Both have one
  // more entry, for the load after a group's last piece.
  std::uint32_t* const length = c.bytes.get();
  std::uint32_t* const place = group + 4 * plan.counted;
  std::memset(length, 0, (pieces + 1) * sizeof *length);
  place[pieces] = 0;
  followPieces(
      next, n, starts, [&](std::uint32_t piece, std::uint32_t) { ++length[piece]; },
      [&](std::uint32_t piece, std::uint32_t endState) {
        place[piece] = endState & groupFlag ? endState : pieceOf(endState);
      });
  for (std::uint32_t g = 0; g < plan.counted; ++g) {
    group[4 * g + 2] = length[group[4 * g]];
    group[4 * g + 3] = place[group[4 * g]];
  }

  std::uint32_t state = plan.startState & groupFlag ? plan.startState : pieceOf(plan.startState);
  for (std::uint32_t at = 0; at < n;) {
    std::uint32_t l;
    if (state & groupFlag) {
      std::uint32_t* const g = group + 4 * (state & indexMask);
      if (g[0] == g[1]) return false;
      l = g[2];
      state = g[3];
      const std::uint32_t piece = g[0]++;
      place[piece] = at;
      g[2] = length[piece + 1];
      g[3] = place[piece + 1];
    } else {
      // A piece reached from a fixed row has one predecessor, but the
      // start's piece may be reached again; a length of 0 is one placed.
      const std::uint32_t piece = state;
      l = length[piece];
      if (l == 0) return false;
      length[piece] = 0;
      state = place[piece];
      place[piece] = at;
    }
    at += l;
  }
  // Every piece now has its place: no piece is placed twice, so the pieces
  // placed hold n rows, each of them, as no row is in two pieces.
  followPieces(
      next, n, starts,
      [&](std::uint32_t piece, std::uint32_t entry) {
        out[place[piece]++] = static_cast<std::uint8_t>(entry >> 24);
      },
      [](std::uint32_t, std::uint32_t) {});
  return true;
}

}  // namespace

bool reserve(InvertContext& c, std::uint32_t capacity) {
  auto transvec = allocateLarge<std::uint32_t>(transvecWords(capacity));
  auto bytes = allocateLarge<std::uint32_t>(byteWords(capacity));
  auto successor = allocateLarge<std::uint32_t>(successors(capacity));
  auto bits = allocateLarge<std::uint64_t>(bitWords(capacity));
  auto ranks = allocateLarge<std::uint32_t>(bitWords(capacity));
  if (!transvec || !bytes || !successor || !bits || !ranks) return false;
  c.transvec = std::move(transvec);
  c.bytes = std::move(bytes);
  c.successor = std::move(successor);
  c.bits = std::move(bits);
  c.ranks = std::move(ranks);
  c.capacity = capacity;
  return true;
}

std::size_t reservedBytes(std::uint32_t capacity) {
  return largeBytes<std::uint32_t>(transvecWords(capacity)) +
         largeBytes<std::uint32_t>(byteWords(capacity)) +
         largeBytes<std::uint32_t>(successors(capacity)) +
         largeBytes<std::uint64_t>(bitWords(capacity)) +
         largeBytes<std::uint32_t>(bitWords(capacity));
}

Result invertblock(InvertContext& c, const std::uint8_t* payload, std::uint32_t n,
                   std::uint32_t ctx0, std::uint8_t* out) {
  // Row j's nearest context byte is the j-th smallest payload byte, and t[j]
  // is a row whose position comes one earlier in the block and that agrees
  // with row j's context in three bytes; four steps of t thus read row j's
  // whole context.
  std::uint8_t* const second = secondBytes(c);
  sortRows(c, payload, n, second);
  gatherThird(c.transvec.get(), second, second + n, n);
  const Plan plan = buildGroups(c, n, ctx0);
  if (plan.startState > stateMask) return damaged;  // the tail names no context of the block
  const bool walked = n - plan.fixedRows <= maxCounted(n) ? walkPieces(c, n, plan, out)
                                                          : walkRows(c, n, plan, out);
  return walked ? restored : exactWalk(c, payload, n, ctx0, out);
}

}  // namespace st4::inverse
