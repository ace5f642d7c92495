#include "invert.h"

#include <algorithm>
#include <iterator>

#include "buffer.h"
#include "hash.h"

namespace mellick {
namespace {

constexpr std::int32_t visited = -1;

// transvec[j] is the row whose payload byte is the j-th smallest, ties in row
// order, so payload[transvec[r]] is the byte before the one of row r. Entry n
// is a sentinel that is never marked visited.
Buffer<std::int32_t> transvec;
std::int32_t charcount[256];
std::uint32_t start = 0;

// A stable counting sort of the rows by payload byte.
void buildTransvec(const std::uint8_t* payload, std::uint32_t n) {
  std::fill(std::begin(charcount), std::end(charcount), 0);
  for (std::uint32_t r = 0; r < n; ++r) ++charcount[payload[r]];
  for (int c = 1; c < 256; ++c) charcount[c] += charcount[c - 1];
  for (std::uint32_t r = n; r-- > 0;)
    transvec[--charcount[payload[r]]] = static_cast<std::int32_t>(r);
  transvec[n] = 0;
}

// Counts the context word of every position by walking each cycle of
// transvec once. When a row is marked, w holds the payload bytes of the rows
// three steps back up to it, which is the context word of the position after
// the one three steps back; over a cycle each row is that once. Cycles of one
// to three rows work the same, the first reads wrapping round the cycle.
// Every row is marked once, so exactly n occurrences are counted.
void countContexts(const std::uint8_t* payload, std::uint32_t n) {
  std::int32_t* const t = transvec.get();
  start = 0;
  while (start < n) {
    const std::int32_t r0 = static_cast<std::int32_t>(start), r1 = t[r0], r2 = t[r1];
    std::int32_t r = t[r2];
    std::uint32_t w =
        std::uint32_t{payload[r0]} << 16 | std::uint32_t{payload[r1]} << 8 | payload[r2];
    while (t[r] != visited) {
      w = w << 8 | payload[r];
      h_inc(w);
      const std::int32_t next = t[r];
      t[r] = visited;
      r = next;
    }
    while (t[start] == visited) ++start;
  }
}

}  // namespace

bool reserveBlockBuffers(std::uint32_t capacity) {
  auto newTransvec = allocate<std::int32_t>(std::size_t{capacity} + 1);
  if (!newTransvec) return false;
  transvec = std::move(newTransvec);
  return true;
}

Result invertblock(const std::uint8_t* payload, std::uint32_t n, std::uint32_t ctx0,
                   std::uint8_t* out, std::FILE* progress) {
  buildTransvec(payload, n);
  initHash(n);
  countContexts(payload, n);
  sumSortHash(progress);
  // Positions sharing a context word take its rows in ascending order, as
  // the forward sort gave them.
  std::uint32_t w = ctx0;
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::int32_t r = h_get_inc(w);
    if (r < 0 || static_cast<std::uint32_t>(r) >= n) {
      freeHash();
      return damaged;
    }
    out[i] = payload[r];
    w = w >> 8 | std::uint32_t{payload[r]} << 24;
  }
  // A walk that comes back to ctx0 after taking rows of a neighbouring group
  // has still put wrong bytes in out.
  const bool exact = !overranGroup();
  freeHash();
  if (w != ctx0) return notCyclic;
  return exact ? restored : damaged;
}

}  // namespace mellick
