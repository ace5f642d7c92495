#include "invert.h"

#include <algorithm>
#include <cstring>

#include "buffer.h"

namespace mellick {
namespace {

// A row's successor state is either the row itself, when its context group
// holds that one row, or groupFlag | the index of a group of several rows.
constexpr std::uint32_t indexMask = maxBlock - 1;
constexpr std::uint32_t groupFlag = 1u << 23;
constexpr std::uint32_t stateMask = groupFlag | indexMask;
static_assert((maxBlock & indexMask) == 0 && maxBlock <= groupFlag,
              "row numbers must fit below the group flag");

// The rows of a group still to hand out: next, up to end.
struct Group {
  std::uint32_t next, end;
};

std::int32_t charcount[256];
Buffer<std::uint32_t> transvec;   // row of the j-th smallest payload byte
Buffer<std::uint8_t> secondbyte;  // per row, the second context byte
Buffer<std::uint8_t> thirdbyte;   // per row, first the nearest context byte, then the third
Buffer<std::uint32_t> successor;  // per row: its payload byte << 24 | next state
Buffer<Group> groups;
Buffer<std::uint64_t> taken;      // a bit per one-row group taken by the walk

void say(std::FILE* progress, long contexts) {
  std::fprintf(progress, "Sorting %ld contexts ... adding ... done\n", contexts);
}

// Row j's context word, the nearest byte being the bucket of j.
std::uint32_t rowContext(std::uint32_t j, int nearest) {
  return static_cast<std::uint32_t>(nearest) << 24 | std::uint32_t{secondbyte[j]} << 16 |
         std::uint32_t{thirdbyte[j]} << 8 | thirdbyte[transvec[j]];
}

// The walk of a block the fast regeneration cannot follow: rows out of
// context order, or a context asked for more rows than it has. Each context
// hands out its rows in ascending order from the first row of its run in the
// sorted list of row contexts, going on into the rows after them when asked
// too often. A walk that does not come back to ctx0 is written as it is; one
// that comes back went through rows of other contexts, so its bytes are wrong.
// Uses successor for the sorted contexts and transvec for the counters, and
// writes the progress line, with the count of distinct contexts, to progress
// unless it is null.
Result exactWalk(const std::uint8_t* payload, std::uint32_t n, std::uint32_t ctx0,
                 std::uint8_t* out, std::FILE* progress) {
  std::uint32_t* const word = successor.get();
  int nearest = 0;
  for (std::uint32_t j = 0; j < n; ++j) {
    while (static_cast<std::uint32_t>(charcount[nearest]) <= j) ++nearest;
    word[j] = rowContext(j, nearest);
  }
  std::sort(word, word + n);
  if (progress) {
    long contexts = 1;
    for (std::uint32_t j = 1; j < n; ++j) contexts += word[j] != word[j - 1];
    say(progress, contexts);
  }
  std::uint32_t* const nextRow = transvec.get();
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

}  // namespace

bool reserveBlockBuffers(std::uint32_t capacity) {
  auto newTransvec = allocate<std::uint32_t>(capacity);
  auto newSecond = allocate<std::uint8_t>(capacity);
  auto newThird = allocate<std::uint8_t>(capacity);
  auto newSuccessor = allocate<std::uint32_t>(capacity);
  auto newGroups = allocate<Group>(capacity / 2 + 1);
  auto newTaken = allocate<std::uint64_t>(capacity / 64 + 1);
  if (!newTransvec || !newSecond || !newThird || !newSuccessor || !newGroups || !newTaken)
    return false;
  transvec = std::move(newTransvec);
  secondbyte = std::move(newSecond);
  thirdbyte = std::move(newThird);
  successor = std::move(newSuccessor);
  groups = std::move(newGroups);
  taken = std::move(newTaken);
  return true;
}

Result invertblock(const std::uint8_t* payload, std::uint32_t n, std::uint32_t ctx0,
                   std::uint8_t* out, std::FILE* progress) {
  std::uint32_t* const t = transvec.get();
  std::uint8_t* const second = secondbyte.get();
  std::uint8_t* const third = thirdbyte.get();
  std::uint32_t* const next = successor.get();
  Group* const group = groups.get();

  // Stable counting sort of the rows by payload byte, which leaves charcount
  // at the bucket ends. Row j's nearest context byte is the j-th smallest
  // payload byte, and t[j] is a row whose position comes one earlier in the
  // block and that agrees with row j's context in three bytes; four steps of
  // t thus read row j's whole context.
  std::memset(charcount, 0, sizeof charcount);
  for (std::uint32_t r = 0; r < n; ++r) ++charcount[payload[r]];
  std::uint32_t sum = 0;
  for (int c = 0; c < 256; ++c) {
    const auto count = static_cast<std::uint32_t>(charcount[c]);
    charcount[c] = static_cast<std::int32_t>(sum);
    std::memset(third + sum, c, count);
    sum += count;
  }
  for (std::uint32_t r = 0; r < n; ++r) t[charcount[payload[r]]++] = r;

  // Within a bucket t rises, so these gathers read 256 ascending streams.
  for (std::uint32_t j = 0; j < n; ++j) second[j] = third[t[j]];
  for (std::uint32_t j = 0; j < n; ++j) third[j] = second[t[j]];

  // The rows are in context order, so each context's group is a run of rows:
  // no sort is needed. A row's successor is in the group of the context of
  // the next position, which is the group of the row that t maps to it.
  std::uint32_t multiRowGroups = 0, contexts = 0, startState = ~std::uint32_t{0};
  std::uint32_t previous = 0, groupStart = 0;
  bool inOrder = true;
  int nearest = 0;
  for (std::uint32_t j = 0; j <= n; ++j) {
    std::uint32_t word = 0;
    if (j < n) {
      while (static_cast<std::uint32_t>(charcount[nearest]) <= j) ++nearest;
      word = rowContext(j, nearest);
      inOrder = inOrder && (j == 0 || word >= previous);
    }
    if (j == n || (j > 0 && word != previous)) {
      std::uint32_t state = groupStart;
      if (j - groupStart > 1) {
        group[multiRowGroups] = {groupStart, j};
        state = groupFlag | multiRowGroups++;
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
  if (!inOrder) return exactWalk(payload, n, ctx0, out, progress);
  if (progress) say(progress, contexts);
  if (startState > stateMask) return damaged;  // the tail names no context of the block

  // Positions sharing a context take its rows in ascending order. A walk that
  // takes every row once comes back to its start, so only a walk that would
  // take a row twice needs the slow path: a group's counter guards its rows,
  // and a bit map the rows of one-row groups. The map is small enough to stay
  // in cache, and its test is off the chain of loads.
  std::uint64_t* const bits = taken.get();
  std::memset(bits, 0, (n / 64 + 1) * sizeof *bits);
  std::uint32_t state = startState;
  for (std::uint32_t i = 0; i < n; ++i) {
    std::uint32_t row = state;
    if (state & groupFlag) {
      Group& g = group[state & indexMask];
      if (g.next == g.end) return exactWalk(payload, n, ctx0, out, nullptr);
      row = g.next++;
    } else {
      const std::uint64_t bit = std::uint64_t{1} << (row & 63);
      if (bits[row >> 6] & bit) return exactWalk(payload, n, ctx0, out, nullptr);
      bits[row >> 6] |= bit;
    }
    const std::uint32_t entry = next[row];
    out[i] = static_cast<std::uint8_t>(entry >> 24);
    state = entry & stateMask;
  }
  return restored;
}

}  // namespace mellick
