#include "invert.h"

#include <algorithm>
#include <cstring>

namespace mellick {

using st4::allocate;

namespace {

// A row's successor state is either the row itself, when its context group
// holds that one row, or groupFlag | the index of a group of several rows.
constexpr std::uint32_t indexMask = maxBlock - 1;
constexpr std::uint32_t groupFlag = 1u << 23;
constexpr std::uint32_t stateMask = groupFlag | indexMask;
static_assert((maxBlock & indexMask) == 0 && maxBlock <= groupFlag,
              "row numbers must fit below the group flag");

// Stable counting sort of the rows by payload byte into transvec; charcount
// ends up holding the bucket ends.
void sortRows(InvertContext& c, const std::uint8_t* payload, std::uint32_t n) {
  std::int32_t* const charcount = c.charcount;
  std::fill(charcount, charcount + 256, 0);
  for (std::uint32_t r = 0; r < n; ++r) ++charcount[payload[r]];
  std::int32_t sum = 0;
  for (int b = 0; b < 256; ++b) {
    const std::int32_t count = charcount[b];
    charcount[b] = sum;
    sum += count;
  }
  std::uint32_t* const t = c.transvec.get();
  for (std::uint32_t r = 0; r < n; ++r) t[charcount[payload[r]]++] = r;
}

// Row j's context word, the nearest byte being the bucket of j.
std::uint32_t rowContext(const InvertContext& c, std::uint32_t j, int nearest) {
  return static_cast<std::uint32_t>(nearest) << 24 | std::uint32_t{c.secondbyte[j]} << 16 |
         std::uint32_t{c.thirdbyte[j]} << 8 | c.thirdbyte[c.transvec[j]];
}

// The walk of a block the fast regeneration cannot follow: rows out of
// context order, or a context asked for more rows than it has. Each context
// hands out its rows in ascending order from the first row of its run in the
// sorted list of row contexts, going on into the rows after them when asked
// too often. A walk that does not come back to ctx0 is written as it is; one
// that comes back went through rows of other contexts, so its bytes are wrong.
// Needs secondbyte and thirdbyte as invertblock leaves them, sorts the rows
// again for transvec, whose last use is as the counters, uses successor for
// the sorted contexts, and counts the distinct contexts into c.contexts.
Result exactWalk(InvertContext& c, const std::uint8_t* payload, std::uint32_t n,
                 std::uint32_t ctx0, std::uint8_t* out) {
  sortRows(c, payload, n);
  std::uint32_t* const word = c.successor.get();
  int nearest = 0;
  for (std::uint32_t j = 0; j < n; ++j) {
    while (static_cast<std::uint32_t>(c.charcount[nearest]) <= j) ++nearest;
    word[j] = rowContext(c, j, nearest);
  }
  std::sort(word, word + n);
  c.contexts = 1;
  for (std::uint32_t j = 1; j < n; ++j) c.contexts += word[j] != word[j - 1];
  std::uint32_t* const nextRow = c.transvec.get();
  for (std::uint32_t j = 0; j < n; ++j) nextRow[j] = j;
  std::uint32_t w = ctx0;
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint32_t first = static_cast<std::uint32_t>(std::lower_bound(word, word + n, w) - word);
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
// piece starts at a row marked in starts and runs through rows of one-row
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
// order. A walk that takes every row once comes back to its start, so only a
// walk that would take a row twice needs the exact walk: a group's counter
// guards its rows, and a bit map the rows of one-row groups. Both walks
// return false for a walk that would take a row twice.

// One row after the other. The bit map is small enough to stay in cache, and
// its test is off the chain of loads.
bool walkRows(InvertContext& c, std::uint32_t n, std::uint32_t startState, std::uint8_t* out) {
  const std::uint32_t* const next = c.successor.get();
  Group* const group = c.groups.get();
  std::uint64_t* const bits = c.taken.get();
  std::memset(bits, 0, (n / 64 + 1) * sizeof *bits);
  std::uint32_t state = startState;
  for (std::uint32_t i = 0; i < n; ++i) {
    std::uint32_t row = state;
    if (state & groupFlag) {
      Group& g = group[state & indexMask];
      if (g.next == g.end) return false;
      row = g.next++;
    } else {
      if (isSet(bits, row)) return false;
      set(bits, row);
    }
    const std::uint32_t entry = next[row];
    out[i] = static_cast<std::uint8_t>(entry >> 24);
    state = entry & stateMask;
  }
  return true;
}

// Many rows at a time, for blocks where most rows have a context of their
// own. A row of a one-row group has a fixed successor, so the walk falls into
// pieces that start at a row of a group of several rows, at the start row,
// or at a landmark row (every landmarkSpacing-th row number, which cuts long
// stretches on most blocks), and run through rows of one-row groups up to the
// next start. Pieces share no row, since a row of a
// one-row group has one predecessor. Their lengths are found following many
// pieces side by side, then the walk goes from piece to piece to place them,
// and then the pieces are followed again, side by side, writing their bytes.
// Uses taken for the piece starts and transvec for their end states and
// then their places in out.
bool walkPieces(InvertContext& c, std::uint32_t n, std::uint32_t startState,
                std::uint32_t multiRowGroups, std::uint8_t* out) {
  constexpr std::uint32_t landmarkSpacing = 256;
  constexpr std::uint32_t usedFlag = 1u << 31;
  Group* const group = c.groups.get();
  std::uint64_t* const starts = c.taken.get();
  const std::uint32_t* const next = c.successor.get();
  std::memset(starts, 0, (n / 64 + 1) * sizeof *starts);
  for (std::uint32_t g = 0; g < multiRowGroups; ++g)
    for (std::uint32_t r = group[g].next; r < group[g].end; ++r) set(starts, r);
  for (std::uint32_t r = 0; r < n; r += landmarkSpacing) set(starts, r);
  if (!(startState & groupFlag)) set(starts, startState);

  std::uint32_t* const length = c.pieceLength.get();
  std::uint32_t* const place = c.transvec.get();
  std::memset(length, 0, n * sizeof *length);
  followPieces(
      next, n, starts, [&](std::uint32_t start, std::uint32_t) { ++length[start]; },
      [&](std::uint32_t start, std::uint32_t endState) { place[start] = endState; });

  std::uint32_t state = startState;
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
  auto transvec = allocate<std::uint32_t>(capacity);
  auto second = allocate<std::uint8_t>(capacity);
  auto third = allocate<std::uint8_t>(capacity);
  auto successor = allocate<std::uint32_t>(capacity);
  auto groups = allocate<Group>(capacity / 2 + 1);
  auto taken = allocate<std::uint64_t>(capacity / 64 + 1);
  auto pieceLength = allocate<std::uint32_t>(capacity);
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
  return std::size_t{capacity} * (3 * sizeof(std::uint32_t) + 2) +
         (capacity / 2 + 1) * sizeof(Group) + (capacity / 64 + 1) * sizeof(std::uint64_t);
}

Result invertblock(InvertContext& c, const std::uint8_t* payload, std::uint32_t n,
                   std::uint32_t ctx0, std::uint8_t* out) {
  std::uint32_t* const t = c.transvec.get();
  std::uint8_t* const second = c.secondbyte.get();
  std::uint8_t* const third = c.thirdbyte.get();
  std::uint32_t* const next = c.successor.get();
  Group* const group = c.groups.get();
  const std::int32_t* const charcount = c.charcount;

  // Row j's nearest context byte is the j-th smallest payload byte, and t[j]
  // is a row whose position comes one earlier in the block and that agrees
  // with row j's context in three bytes; four steps of t thus read row j's
  // whole context.
  sortRows(c, payload, n);
  for (int b = 0, from = 0; b < 256; from = charcount[b++])
    std::memset(third + from, b, static_cast<std::size_t>(charcount[b] - from));

  // Within a bucket t rises, so these gathers read 256 ascending streams.
  for (std::uint32_t j = 0; j < n; ++j) second[j] = third[t[j]];
  for (std::uint32_t j = 0; j < n; ++j) third[j] = second[t[j]];

  // The rows are in context order, so each context's group is a run of rows:
  // no sort is needed. A row's successor is in the group of the context of
  // the next position, which is the group of the row that t maps to it.
  std::uint32_t multiRowGroups = 0, singletonRows = 0, contexts = 0, startState = ~std::uint32_t{0};
  std::uint32_t previous = 0, groupStart = 0;
  bool inOrder = true;
  int nearest = 0;
  for (std::uint32_t j = 0; j <= n; ++j) {
    std::uint32_t word = 0;
    if (j < n) {
      while (static_cast<std::uint32_t>(charcount[nearest]) <= j) ++nearest;
      word = rowContext(c, j, nearest);
      inOrder = inOrder && (j == 0 || word >= previous);
    }
    if (j == n || (j > 0 && word != previous)) {
      std::uint32_t state = groupStart;
      if (j - groupStart > 1) {
        group[multiRowGroups] = {groupStart, j};
        state = groupFlag | multiRowGroups++;
      } else {
        ++singletonRows;
      }
      ++contexts;
      if (previous == ctx0) startState = state;
      for (std::uint32_t k = groupStart; k < j; ++k) {
        const std::uint32_t r = t[k];
        next[r] = std::uint32_t{payload[r]} << 24 | state;
      }
      groupStart = j;
    }
    previous = word;
  }
  if (!inOrder) return exactWalk(c, payload, n, ctx0, out);
  c.contexts = contexts;
  if (startState > stateMask) return damaged;  // the tail names no context of the block

  const bool walked = singletonRows > n / 2 ? walkPieces(c, n, startState, multiRowGroups, out)
                                            : walkRows(c, n, startState, out);
  return walked ? restored : exactWalk(c, payload, n, ctx0, out);
}

}  // namespace mellick
