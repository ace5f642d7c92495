#include "invert.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <numeric>
#include <set>

#include "blocksort.h"
#include "support.h"

namespace {

struct Inverted {
  mellick::Result result;
  Bytes out;
  std::string progress;
};

// Buffers are reserved at the block's exact size, so that the sanitizers see
// any step outside them.
Inverted invert(const Bytes& payload, std::uint32_t ctx0) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  if (!mellick::reserveBlockBuffers(n)) std::abort();
  Inverted v{mellick::damaged, Bytes(n), ""};
  std::FILE* f = std::tmpfile();
  if (!f) std::abort();
  v.result = mellick::invertblock(payload.data(), n, ctx0, v.out.data(), f);
  std::rewind(f);
  for (int c; (c = std::getc(f)) != EOF;) v.progress += static_cast<char>(c);
  std::fclose(f);
  return v;
}

Bytes sortBlock(Bytes block) {
  if (!torvane::reserveSortBuffers(block.size())) std::abort();
  torvane::transformblock(block.data(), block.size(), nullptr);
  return block;
}

// The tail read little-endian: the context word of position 0.
std::uint32_t tailWord(const Bytes& block) {
  const std::size_t n = block.size();
  return std::uint32_t{block[n - 4]} | std::uint32_t{block[n - 3]} << 8 |
         std::uint32_t{block[n - 2]} << 16 | std::uint32_t{block[n - 1]} << 24;
}

// The block's distinct context words, ascending.
std::vector<std::uint32_t> contextsOf(const Bytes& block) {
  const std::size_t n = block.size();
  std::vector<std::uint32_t> words(n);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t back = 1; back <= 4; ++back)
      words[i] = words[i] << 8 | block[(i + 4 * n - back) % n];
  std::sort(words.begin(), words.end());
  words.erase(std::unique(words.begin(), words.end()), words.end());
  return words;
}

std::string progressFor(std::size_t contexts) {
  return "Sorting " + std::to_string(contexts) + " contexts ... adding ... done\n";
}

// Rows stably sorted by payload byte: t[j] is the row of the j-th smallest.
std::vector<std::size_t> translation(const Bytes& payload) {
  std::vector<std::size_t> t(payload.size());
  std::iota(t.begin(), t.end(), 0);
  std::stable_sort(t.begin(), t.end(),
                   [&](std::size_t a, std::size_t b) { return payload[a] < payload[b]; });
  return t;
}

std::multiset<std::size_t> cycleLengths(const Bytes& payload) {
  const auto t = translation(payload);
  std::vector<bool> seen(t.size());
  std::multiset<std::size_t> lengths;
  for (std::size_t i = 0; i < t.size(); ++i) {
    std::size_t length = 0;
    for (std::size_t j = i; !seen[j]; j = t[j]) seen[j] = true, ++length;
    if (length) lengths.insert(length);
  }
  return lengths;
}

struct Walk {
  mellick::Result result;
  Bytes out;
  bool pastLastRow;
};

// What invertblock must do, worked out with ordinary containers: row r's
// context is the four payload bytes reached by stepping through t from r,
// nearest first, and each context hands out its rows in order, going on into
// the rows after them when asked too often. A walk that comes back to ctx0
// restores the block only if it kept to each context's rows and the rows
// were in context order, as the forward sort leaves them.
Walk referenceWalk(const Bytes& payload, std::uint32_t ctx0) {
  const std::size_t n = payload.size();
  const auto t = translation(payload);
  std::map<std::uint32_t, std::size_t> next, end;
  bool inOrder = true;
  for (std::size_t r = 0, before = 0; r < n; ++r) {
    std::uint32_t w = 0;
    for (std::size_t j = r, k = 0; k < 4; ++k) w = w << 8 | payload[t[j]], j = t[j];
    inOrder = inOrder && w >= before;
    before = w;
    ++end[w];
  }
  std::size_t sum = 0;
  for (auto& [w, e] : end) next[w] = sum, sum += e, e = sum;
  Walk walk{mellick::damaged, {}, false};
  bool overran = false;
  std::uint32_t w = ctx0;
  for (std::size_t i = 0; i < n; ++i) {
    const auto found = next.find(w);
    if (found == next.end()) return walk;
    const std::size_t r = found->second++;
    overran = overran || r >= end[w];
    if (r >= n) {
      walk.pastLastRow = true;
      return walk;
    }
    walk.out.push_back(payload[r]);
    w = w >> 8 | std::uint32_t{payload[r]} << 24;
  }
  walk.result = w != ctx0              ? mellick::notCyclic
                : overran || !inOrder ? mellick::damaged
                                      : mellick::restored;
  return walk;
}

struct KnownCase {
  const char* why;
  Bytes block, payload;
  std::multiset<std::size_t> cycles;  // of the translation vector, when the case is about them
};

TEST(Invert, KnownBlocks) {
  const KnownCase cases[] = {
      {"worked example", bytes("abracadabra"), bytes("bdbacrraaaa"), {}},
      {"contexts wrap around the block end", {1, 2, 3, 4, 5}, {2, 3, 4, 5, 1}, {}},
      {"context bytes compare unsigned", {0x80, 0, 'A', 'B', 'C'}, {'A', 'B', 'C', 0x80, 0}, {}},
      {"cycles of one row: one context counted n times", bytes("aaaaaaa"), bytes("aaaaaaa"),
       {1, 1, 1, 1, 1, 1, 1}},
      {"cycles of two rows", bytes("cacaca"), bytes("cccaaa"), {2, 2, 2}},
      {"cycles of three rows", bytes("babbab"), bytes("bbbbaa"), {3, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    if (!c.cycles.empty()) {
      ASSERT_EQ(cycleLengths(c.payload), c.cycles);
    }
    const Inverted v = invert(c.payload, tailWord(c.block));
    EXPECT_EQ(v.result, mellick::restored);
    EXPECT_EQ(v.out, c.block);
    EXPECT_EQ(v.progress, progressFor(contextsOf(c.block).size()));
  }
  EXPECT_EQ(invert(bytes("bdbacrraaaa"), tailWord(bytes("abracadabra"))).progress,
            "Sorting 10 contexts ... adding ... done\n");
}

// The context of four zero bytes, the smallest, among many others that are
// multiples of one number, as an ill-chosen hash would crowd them.
TEST(Invert, ZeroContextAmongCrowdedContexts) {
  constexpr std::uint32_t stride = 300007;
  Bytes block;
  for (std::uint32_t k = 1; k <= 300; ++k) {
    const std::uint32_t w = k * stride;
    block.insert(block.end(), {static_cast<std::uint8_t>(w), static_cast<std::uint8_t>(w >> 8),
                               static_cast<std::uint8_t>(w >> 16),
                               static_cast<std::uint8_t>(w >> 24), static_cast<std::uint8_t>(k)});
    if (k % 7 == 0) block.insert(block.end(), 4 + k % 5, 0);
  }
  const auto contexts = contextsOf(block);
  ASSERT_TRUE(std::binary_search(contexts.begin(), contexts.end(), 0u));
  ASSERT_TRUE(std::binary_search(contexts.begin(), contexts.end(), stride));
  const Inverted v = invert(sortBlock(block), tailWord(block));
  EXPECT_EQ(v.result, mellick::restored);
  EXPECT_EQ(v.out, block);
  EXPECT_EQ(v.progress, progressFor(contexts.size()));
}

void expectRoundTrip(const Bytes& block) {
  const Inverted v = invert(sortBlock(block), tailWord(block));
  EXPECT_EQ(v.result, mellick::restored);
  EXPECT_TRUE(v.out == block) << "restored block differs";
  EXPECT_EQ(v.progress, progressFor(contextsOf(block).size()));
}

TEST(Invert, RoundTripsShortBlocks) {
  for (std::size_t n = torvane::minSortedBlock; n <= 12; ++n) {
    for (const Kind kind : {Kind::text, Kind::binary, Kind::runs, Kind::random}) {
      SCOPED_TRACE(::testing::Message() << "length " << n << " kind " << static_cast<int>(kind));
      expectRoundTrip(makeBlock(kind, n, static_cast<std::uint32_t>(n)));
    }
  }
}

TEST(Invert, RoundTripsFullBlocks) {
  const std::size_t full = torvane::blockSize;
  const struct {
    const char* why;
    Bytes block;
  } cases[] = {
      {"text", makeBlock(Kind::text, full, 1)},
      {"binary, several times the contexts of the first table", makeBlock(Kind::binary, full, 2)},
      {"runs", makeBlock(Kind::runs, full, 3)},
      {"a run of one byte", Bytes(full, 'x')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    expectRoundTrip(c.block);
  }
}

// These used to abort with "too many contexts" past 262,508 distinct contexts.
TEST(Invert, RoundTripsAllDistinctContexts) {
  for (std::size_t n : {std::size_t{300000}, torvane::blockSize - 1, torvane::blockSize}) {
    SCOPED_TRACE(::testing::Message() << "random, length " << n);
    expectRoundTrip(makeBlock(Kind::random, n, static_cast<std::uint32_t>(n)));
  }
}

TEST(Invert, ReusesBuffersForShorterBlocks) {
  ASSERT_TRUE(mellick::reserveBlockBuffers(static_cast<std::uint32_t>(torvane::blockSize)));
  for (std::size_t n : {torvane::blockSize, std::size_t{1000}, std::size_t{5}}) {
    const Bytes block = makeBlock(Kind::binary, n, static_cast<std::uint32_t>(n));
    const Bytes payload = sortBlock(block);
    Bytes out(n);
    EXPECT_EQ(mellick::invertblock(payload.data(), static_cast<std::uint32_t>(n), tailWord(block),
                                   out.data(), nullptr),
              mellick::restored);
    EXPECT_EQ(out, block) << "length " << n;
  }
}

struct DamagedCase {
  const char* why;
  Bytes payload, tail;
  mellick::Result result;
  bool pastLastRow;
};

// The walk used to hang on an absent context, read past the payload for a
// group past the last row, and report the wrong bytes of a walk that came
// back through another group's rows as restored.
TEST(Invert, DamagedPayloads) {
  const DamagedCase cases[] = {
      {"absent context", bytes("bdbacrraaaa"), bytes("zzzz"), mellick::damaged, false},
      {"absent context of four zero bytes", bytes("bdbacrraaaa"), {0, 0, 0, 0}, mellick::damaged,
       false},
      {"a group past the last row", bytes("aabaaba"), bytes("aabb"), mellick::damaged, true},
      {"back at the start through another group's rows", bytes("baaaabb"), bytes("aaaa"),
       mellick::damaged, false},
      {"not back at the start", bytes("babbab"), bytes("aabb"), mellick::notCyclic, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const std::uint32_t ctx0 = tailWord(c.tail);
    const Walk expected = referenceWalk(c.payload, ctx0);
    ASSERT_EQ(expected.result, c.result);
    ASSERT_EQ(expected.pastLastRow, c.pastLastRow);
    const Inverted v = invert(c.payload, ctx0);
    EXPECT_EQ(v.result, c.result);
    if (c.result == mellick::notCyclic) {
      EXPECT_EQ(v.out, expected.out);
    }
  }
}

// Any payload: the same outcome as the reference, and a block reported
// restored is one that the forward sort turns back into payload and tail.
void expectAsReference(const Bytes& payload, std::uint32_t ctx0) {
  const Walk expected = referenceWalk(payload, ctx0);
  const Inverted v = invert(payload, ctx0);
  ASSERT_EQ(v.result, expected.result);
  if (v.result != mellick::damaged) {
    ASSERT_EQ(v.out, expected.out);
  }
  if (v.result == mellick::restored && payload.size() >= torvane::minSortedBlock) {
    ASSERT_EQ(sortBlock(v.out), payload);
    ASSERT_EQ(tailWord(v.out), ctx0);
  }
}

TEST(Invert, ArbitraryPayloadsMatchTheReference) {
  std::mt19937 gen(5);
  for (int round = 0; round < 3000; ++round) {
    const std::size_t n = 1 + gen() % 40;
    const std::uint32_t alphabet = 1 + gen() % 4;
    Bytes payload(n);
    for (auto& b : payload) b = static_cast<std::uint8_t>('a' + gen() % alphabet);
    std::uint32_t ctx0 = 0;
    for (int k = 0; k < 4; ++k)
      ctx0 = ctx0 << 8 | static_cast<std::uint32_t>('a' + gen() % alphabet);
    SCOPED_TRACE(::testing::Message() << "round " << round);
    expectAsReference(payload, ctx0);
  }
}

TEST(Invert, FlippedBytesMatchTheReference) {
  std::mt19937 gen(8);
  const Bytes block = makeBlock(Kind::text, 3000, 8);
  const Bytes payload = sortBlock(block);
  for (int round = 0; round < 300; ++round) {
    Bytes damaged = payload;
    std::uint32_t ctx0 = tailWord(block);
    const std::size_t at = gen() % (damaged.size() + 4);
    const auto value = static_cast<std::uint8_t>(gen());
    if (at < damaged.size()) damaged[at] = value;
    else ctx0 ^= std::uint32_t{value | 1u} << (8 * (at - damaged.size()));
    SCOPED_TRACE(::testing::Message() << "round " << round << " at " << at);
    expectAsReference(damaged, ctx0);
  }
}

}  // namespace
