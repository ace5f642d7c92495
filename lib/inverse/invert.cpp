#include "invert.h"

#include <algorithm>
#include <cstring>

namespace st4::inverse {

namespace {

// A row's successor state is either the row itself, when its context group
// holds that one row, or groupFlag | the index of a group of several rows.
constexpr std::uint32_t indexMask = maxBlock - 1;
constexpr std::uint32_t groupFlag = 1u << 23;
constexpr std::uint32_t stateMask = groupFlag | indexMask;
static_assert((maxBlock & indexMask) == 0 && maxBlock <= groupFlag,
              "row numbers must fit below the group flag");

// Lengths, for n rows, of the buffers that do not hold one entry a row:
// successor has one more for the load after a group's last row, a counted
// group has two rows or more, and a bit map ends in a whole word.
std::size_t successors(std::uint32_t n) { return std::size_t{n} + 1; }
std::size_t groupsOf(std::uint32_t n) { return n / 2 + 1; }
std::size_t bitWords(std::uint32_t n) { return n / 64 + 1; }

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

// Stable counting sort of the rows by payload byte into transvec; charcount
// ends up holding the bucket ends. Row j's nearest context byte is its
// bucket, so the row t[j] names has as its second one row j's bucket; with
// second set, that byte goes to second[j] in the same pass. The payload is
// sorted by context, so it runs in long stretches of one byte: each is
// counted and placed in one step, rather than each byte waiting on the
// counter store of the byte before.
void sortRows(InvertContext& c, const std::uint8_t* payload, std::uint32_t n,
              std::uint8_t* second) {
  std::int32_t* const charcount = c.charcount;
  std::fill(charcount, charcount + 256, 0);
  for (std::uint32_t r = 0; r < n;) {
    if (r + 8 <= n && allSame(load64(payload + r))) {
      const std::uint32_t e = runEnd(payload, r + 8, n, payload[r]);
      charcount[payload[r]] += static_cast<std::int32_t>(e - r);
      r = e;
      continue;
    }
    ++charcount[payload[r++]];
  }
  std::int32_t sum = 0;
  for (int b = 0; b < 256; ++b) {
    const std::int32_t count = charcount[b];
    charcount[b] = sum;
    sum += count;
  }
  std::uint32_t* const t = c.transvec.get();
  if (!second) {
    for (std::uint32_t r = 0; r < n; ++r) t[charcount[payload[r]]++] = r;
    return;
  }
  std::int32_t starts[256];
  std::copy(charcount, charcount + 256, starts);
  std::uint32_t r = 0;
  for (int b = 0; b < 256; ++b) {
    const std::uint32_t end = b < 255 ? static_cast<std::uint32_t>(starts[b + 1]) : n;
    while (r < end) {
      const std::uint8_t byte = payload[r];
      const std::int32_t j = charcount[byte];
      if (r + 8 <= end && allSame(load64(payload + r))) {
        const std::uint32_t e = runEnd(payload, r + 8, end, byte);
        for (std::uint32_t k = 0; k < e - r; ++k) t[j + k] = r + k;
        std::memset(second + j, b, e - r);
        charcount[byte] = j + static_cast<std::int32_t>(e - r);
        r = e;
        continue;
      }
      charcount[byte] = j + 1;
      t[j] = r;
      second[j] = static_cast<std::uint8_t>(b);
      ++r;
    }
  }
}

// Row j's context word, the nearest byte being the bucket of j.
std::uint32_t rowContext(const InvertContext& c, std::uint32_t j, int nearest) {
  return static_cast<std::uint32_t>(nearest) << 24 | std::uint32_t{c.secondbyte[j]} << 16 |
         std::uint32_t{c.thirdbyte[j]} << 8 | c.thirdbyte[c.transvec[j]];
}

// Row j's third context byte is the second one of row t[j]. Within a bucket
// t rises, so this gather reads 256 ascending streams.
void gatherThird(InvertContext& c, std::uint32_t n) {
  const std::uint32_t* const t = c.transvec.get();
  const std::uint8_t* const second = c.secondbyte.get();
  std::uint8_t* const third = c.thirdbyte.get();
  for (std::uint32_t j = 0; j < n; ++j) third[j] = second[t[j]];
}

// What the group scan leaves for the walks: the first state, the groups
// whose counters hand out rows, and the rows of fixed groups.
struct Plan {
  std::uint32_t startState, counted, fixedRows;
};

// The row words ascend with the row, whatever the payload: nearest(r) rises
// with r, and within a bucket t rises, the sort being stable; so if
// (nearest(r), nearest(t r), ..., nearest(t^(m-1) r)) never falls as r
// rises, neither does the same with m + 1 terms, and the row word is this
// with 4. Each context's group is thus a run of rows: no sort is needed.
// A row's successor is in the group of the context of the next position,
// which is the group of the row that t maps to it.
// A group is fixed when its rows are one, or when all its positions have the
// same fifth context byte, that is when the rows leading into it (the rows t
// maps it to) share one context: they are then in position order, so the
// k-th of them leads to the k-th row of the group, as in a BWT. The group of
// ctx0 holds position 0, whose predecessor is the last position, and is
// never fixed.
// Writes every row's successor entry and the counted groups, and sets
// c.contexts; the start state is above stateMask when no row has ctx0.
Plan buildGroups(InvertContext& c, const std::uint8_t* payload, std::uint32_t n,
                 std::uint32_t ctx0) {
  const std::uint32_t* const t = c.transvec.get();
  const std::uint8_t* const second = c.secondbyte.get();
  const std::uint8_t* const third = c.thirdbyte.get();
  std::uint32_t* const next = c.successor.get();
  Group* const group = c.groups.get();
  const std::int32_t* const charcount = c.charcount;
  auto contextOf = [&](std::uint32_t r) {
    return std::uint32_t{payload[t[r]]} << 24 | std::uint32_t{second[r]} << 16 |
           std::uint32_t{third[r]} << 8 | third[t[r]];
  };
  Plan plan{~std::uint32_t{0}, 0, 0};
  std::uint32_t contexts = 0, previous = 0, groupStart = 0;
  int nearest = 0;
  for (std::uint32_t j = 0; j <= n; ++j) {
    std::uint32_t word = 0;
    if (j < n) {
      while (static_cast<std::uint32_t>(charcount[nearest]) <= j) ++nearest;
      word = rowContext(c, j, nearest);
    }
    if (j == n || (j > 0 && word != previous)) {
      const bool fixed = j - groupStart == 1 ||
                         (previous != ctx0 && contextOf(t[groupStart]) == contextOf(t[j - 1]));
      const std::uint32_t state = groupFlag | plan.counted;
      if (fixed) plan.fixedRows += j - groupStart;
      else group[plan.counted++] = {groupStart, j, 0};
      ++contexts;
      if (previous == ctx0) plan.startState = fixed ? groupStart : state;
      // t[k]'s payload byte is the nearest context byte of row k, the
      // group's top byte.
      const std::uint32_t byte = previous & 0xFF000000u;
      for (std::uint32_t k = groupStart; k < j; ++k) next[t[k]] = byte | (fixed ? k : state);
      groupStart = j;
    }
    previous = word;
  }
  c.contexts = contexts;
  return plan;
}

// The walk of a block the fast walks cannot follow, as a context is asked
// for more rows than it has. Each context hands out its rows in ascending
// order from the first row of its run, going on into the rows after them
// when asked too often. A walk that does not come back to ctx0 is written as
// it is; one that comes back went through rows of other contexts, so its
// bytes are wrong. Needs secondbyte and thirdbyte as the group scan leaves
// them.
Result exactWalk(InvertContext& c, const std::uint8_t* payload, std::uint32_t n,
                 std::uint32_t ctx0, std::uint8_t* out) {
  // walkPieces may have written its piece places over transvec.
  sortRows(c, payload, n, nullptr);
  // The walks are over, so successor is free to hold the row words. They
  // ascend with the row (see buildGroups), so a context's run is found by
  // binary search.
  std::uint32_t* const word = c.successor.get();
  int nearest = 0;
  for (std::uint32_t j = 0; j < n; ++j) {
    while (static_cast<std::uint32_t>(c.charcount[nearest]) <= j) ++nearest;
    word[j] = rowContext(c, j, nearest);
  }
  // The row words were transvec's last use, so it takes the counters.
  std::uint32_t* const nextRow = c.transvec.get();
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

bool isSet(const std::uint64_t* bits, std::uint32_t r) { return bits[r >> 6] >> (r & 63) & 1; }
void set(std::uint64_t* bits, std::uint32_t r) { bits[r >> 6] |= std::uint64_t{1} << (r & 63); }

// Follows every piece, several side by side so that their loads overlap: a
// piece starts at a row marked in starts and runs through rows of fixed
// groups while the next state is an unmarked row. step(start, entry) sees
// the successor entry of each row of the piece that begins at start, and
// finish(start, state) the state after its last row.
template <typename Step, typename Finish>
void followPieces(const std::uint32_t* next, std::uint32_t n, const std::uint64_t* starts,
                  Step step, Finish finish) {
  constexpr int chains = 32;
  std::uint32_t start[chains], row[chains];
  std::uint32_t scan = 0;
  auto begin = [&](int k) {
    while (scan < n && !isSet(starts, scan)) ++scan;
    if (scan == n) return false;
    start[k] = row[k] = scan++;
    return true;
  };
  int active = 0;
  while (active < chains && begin(active)) ++active;
  while (active > 0) {
    for (int k = 0; k < active;) {
      const std::uint32_t entry = next[row[k]];
      step(start[k], entry);
      const std::uint32_t state = entry & stateMask;
      if (!(state & groupFlag) && !isSet(starts, state)) {
        row[k++] = state;
      } else {
        finish(start[k], state);
        if (!begin(k)) {
          --active;
          start[k] = start[active];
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

// One row after the other. The bit map is small enough to stay in cache,
// and its test is off the chain of loads.
bool walkRows(InvertContext& c, std::uint32_t n, const Plan& plan, std::uint8_t* out) {
  std::uint32_t* const next = c.successor.get();
  Group* const group = c.groups.get();
  std::uint64_t* const taken = c.taken.get();
  std::memset(taken, 0, bitWords(n) * sizeof *taken);
  // Each counted group keeps the entry of the row it hands out next, so that
  // a step into it is one access to the group; the entry after it is loaded
  // while the walk goes on elsewhere. next[n] is there for the load after a
  // group's last row.
  next[n] = 0;
  for (std::uint32_t g = 0; g < plan.counted; ++g) group[g].entry = next[group[g].next];
  std::uint32_t state = plan.startState;
  for (std::uint32_t i = 0; i < n; ++i) {
    std::uint32_t entry;
    if (state & groupFlag) {
      Group& g = group[state & indexMask];
      if (g.next == g.end) return false;
      entry = g.entry;
      g.entry = next[++g.next];
    } else {
      const std::uint32_t row = state;
      if (isSet(taken, row)) return false;
      set(taken, row);
      entry = next[row];
    }
    out[i] = static_cast<std::uint8_t>(entry >> 24);
    state = entry & stateMask;
  }
  return true;
}

// Many rows at a time, for blocks where most rows have a fixed successor:
// the walk falls into pieces that start at a row of a counted group, at the
// start row, or at a landmark row (every landmarkSpacing-th row number, which
// cuts long stretches on most blocks), and run through rows of fixed groups
// up to the next start. Pieces share no row, since a row of a fixed group
// has one predecessor. Their lengths are found following many pieces side by
// side, then the walk goes from piece to piece to place them, and then the
// pieces are followed again, side by side, writing their bytes.
bool walkPieces(InvertContext& c, std::uint32_t n, const Plan& plan, std::uint8_t* out) {
  constexpr std::uint32_t landmarkSpacing = 256;
  constexpr std::uint32_t usedFlag = 1u << 31;
  Group* const group = c.groups.get();
  const std::uint32_t* const next = c.successor.get();
  // Only one walk runs on a block, so the taken bits mark the piece starts.
  std::uint64_t* const starts = c.taken.get();
  std::memset(starts, 0, bitWords(n) * sizeof *starts);
  for (std::uint32_t g = 0; g < plan.counted; ++g)
    for (std::uint32_t r = group[g].next; r < group[g].end; ++r) set(starts, r);
  for (std::uint32_t r = 0; r < n; r += landmarkSpacing) set(starts, r);
  if (!(plan.startState & groupFlag)) set(starts, plan.startState);

  std::uint32_t* const length = c.pieceLength.get();
  // The successor entries hold all the walk needs of t, so transvec takes
  // each piece's end state and then its place in out.
  std::uint32_t* const place = c.transvec.get();
  std::memset(length, 0, n * sizeof *length);
  followPieces(
      next, n, starts, [&](std::uint32_t start, std::uint32_t) { ++length[start]; },
      [&](std::uint32_t start, std::uint32_t endState) { place[start] = endState; });

  std::uint32_t state = plan.startState;
  for (std::uint32_t at = 0; at < n;) {
    std::uint32_t start = state;
    if (state & groupFlag) {
      Group& g = group[state & indexMask];
      if (g.next == g.end) return false;
      start = g.next++;
    }
    // Every state a piece ends in is a piece start; the test of l == 0 only
    // guards that.
    const std::uint32_t l = length[start];
    if (l == 0 || (l & usedFlag) || l > n - at) return false;
    length[start] = l | usedFlag;
    state = place[start];
    place[start] = at;
    at += l;
  }
  // Every piece now has its place: the pieces placed hold n rows, and no
  // row is in two pieces.
  followPieces(
      next, n, starts,
      [&](std::uint32_t start, std::uint32_t entry) {
        out[place[start]++] = static_cast<std::uint8_t>(entry >> 24);
      },
      [](std::uint32_t, std::uint32_t) {});
  return true;
}

}  // namespace

bool reserve(InvertContext& c, std::uint32_t capacity) {
  auto transvec = allocateLarge<std::uint32_t>(capacity);
  auto second = allocateLarge<std::uint8_t>(capacity);
  auto third = allocateLarge<std::uint8_t>(capacity);
  auto successor = allocateLarge<std::uint32_t>(successors(capacity));
  auto groups = allocateLarge<Group>(groupsOf(capacity));
  auto taken = allocateLarge<std::uint64_t>(bitWords(capacity));
  auto pieceLength = allocateLarge<std::uint32_t>(capacity);
  if (!transvec || !second || !third || !successor || !groups || !taken || !pieceLength)
    return false;
  c.transvec = std::move(transvec);
  c.secondbyte = std::move(second);
  c.thirdbyte = std::move(third);
  c.successor = std::move(successor);
  c.groups = std::move(groups);
  c.taken = std::move(taken);
  c.pieceLength = std::move(pieceLength);
  c.capacity = capacity;
  return true;
}

std::size_t reservedBytes(std::uint32_t capacity) {
  return 2 * largeBytes<std::uint32_t>(capacity) + 2 * largeBytes<std::uint8_t>(capacity) +
         largeBytes<std::uint32_t>(successors(capacity)) + largeBytes<Group>(groupsOf(capacity)) +
         largeBytes<std::uint64_t>(bitWords(capacity));
}

Result invertblock(InvertContext& c, const std::uint8_t* payload, std::uint32_t n,
                   std::uint32_t ctx0, std::uint8_t* out) {
  // Row j's nearest context byte is the j-th smallest payload byte, and t[j]
  // is a row whose position comes one earlier in the block and that agrees
  // with row j's context in three bytes; four steps of t thus read row j's
  // whole context.
  sortRows(c, payload, n, c.secondbyte.get());
  gatherThird(c, n);
  const Plan plan = buildGroups(c, payload, n, ctx0);
  if (plan.startState > stateMask) return damaged;  // the tail names no context of the block
  const bool walked =
      plan.fixedRows > n / 2 ? walkPieces(c, n, plan, out) : walkRows(c, n, plan, out);
  return walked ? restored : exactWalk(c, payload, n, ctx0, out);
}

}  // namespace st4::inverse
