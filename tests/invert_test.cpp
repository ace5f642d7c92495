// The inverse block sort through the public API, against a reference walk.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <numeric>
#include <set>
#include <string>

#include "st4.h"
#include "support.h"

namespace {

using Tail = std::array<std::uint8_t, ST4_TAIL_SIZE>;
using Encoder = std::unique_ptr<st4_encoder, decltype(&st4_encoder_free)>;
using Decoder = std::unique_ptr<st4_decoder, decltype(&st4_decoder_free)>;

Decoder makeDecoder(std::size_t capacity) {
  Decoder d(st4_decoder_create(static_cast<std::uint32_t>(capacity)), st4_decoder_free);
  if (!d) std::abort();
  return d;
}

struct Inverted {
  int result;
  Bytes out;
  std::uint32_t contexts;
};

// The decoder has exactly the block's length, so that the sanitizers see any
// step outside it.
Inverted invert(const Bytes& payload, const Tail& tail) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  const Decoder decoder = makeDecoder(n);
  Inverted v{ST4_ERROR_DAMAGED, Bytes(n), 0};
  v.result = st4_decode_block(decoder.get(), payload.data(), tail.data(), v.out.data(), n);
  v.contexts = st4_decoder_contexts(decoder.get());
  return v;
}

Bytes sortBlock(Bytes block) {
  Encoder encoder(st4_encoder_create(static_cast<std::uint32_t>(block.size())), st4_encoder_free);
  std::uint8_t tail[ST4_TAIL_SIZE];
  if (!encoder || st4_encode_block(encoder.get(), block.data(), block.data(),
                                   static_cast<std::uint32_t>(block.size()), tail) != ST4_OK)
    std::abort();
  return block;
}

// The last four bytes: the context of position 0, the tail the forward hands back.
Tail tailOf(const Bytes& block) {
  Tail tail;
  std::copy(block.end() - ST4_TAIL_SIZE, block.end(), tail.begin());
  return tail;
}

// The tail read little-endian: the context word of position 0.
std::uint32_t wordOf(const Tail& tail) {
  return std::uint32_t{tail[0]} | std::uint32_t{tail[1]} << 8 | std::uint32_t{tail[2]} << 16 |
         std::uint32_t{tail[3]} << 24;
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
  int result;
  Bytes out;
  bool pastLastRow;
};

// What st4_decode_block must do, worked out with ordinary containers: row r's
// context is the four payload bytes reached by stepping through t from r,
// nearest first, and each context hands out its rows in order, going on into
// the rows after them when asked too often; the rows of any payload are in
// context order, so a context's rows start where the counts of the smaller
// contexts end. A walk that comes back to ctx0 restores the block only if it
// kept to each context's rows.
Walk referenceWalk(const Bytes& payload, std::uint32_t ctx0) {
  const std::size_t n = payload.size();
  const auto t = translation(payload);
  std::map<std::uint32_t, std::size_t> next, end;
  for (std::size_t r = 0; r < n; ++r) {
    std::uint32_t w = 0;
    for (std::size_t j = r, k = 0; k < 4; ++k) w = w << 8 | payload[t[j]], j = t[j];
    ++end[w];
  }
  std::size_t sum = 0;
  for (auto& [w, e] : end) next[w] = sum, sum += e, e = sum;
  Walk walk{ST4_ERROR_DAMAGED, {}, false};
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
  walk.result = w != ctx0 ? ST4_NOT_CYCLIC : overran ? ST4_ERROR_DAMAGED : ST4_OK;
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
    const Inverted v = invert(c.payload, tailOf(c.block));
    EXPECT_EQ(v.result, ST4_OK);
    EXPECT_EQ(v.out, c.block);
    EXPECT_EQ(v.contexts, contextsOf(c.block).size());
  }
  EXPECT_EQ(invert(bytes("bdbacrraaaa"), tailOf(bytes("abracadabra"))).contexts, 10u);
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
  const Inverted v = invert(sortBlock(block), tailOf(block));
  EXPECT_EQ(v.result, ST4_OK);
  EXPECT_EQ(v.out, block);
  EXPECT_EQ(v.contexts, contexts.size());
}

void expectRoundTrip(const Bytes& block) {
  const Inverted v = invert(sortBlock(block), tailOf(block));
  EXPECT_EQ(v.result, ST4_OK);
  EXPECT_TRUE(v.out == block) << "restored block differs";
  EXPECT_EQ(v.contexts, contextsOf(block).size());
}

TEST(Invert, RoundTripsShortBlocks) {
  for (std::size_t n = ST4_MIN_BLOCK; n <= 12; ++n) {
    for (const Kind kind : {Kind::text, Kind::binary, Kind::runs, Kind::random}) {
      SCOPED_TRACE(::testing::Message() << "length " << n << " kind " << static_cast<int>(kind));
      expectRoundTrip(makeBlock(kind, n, static_cast<std::uint32_t>(n)));
    }
  }
}

TEST(Invert, RoundTripsFullBlocks) {
  const std::size_t full = ST4_BLOCK_SIZE;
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
  for (std::size_t n : {std::size_t{300000}, std::size_t{ST4_BLOCK_SIZE - 1},
                        std::size_t{ST4_BLOCK_SIZE}}) {
    SCOPED_TRACE(::testing::Message() << "random, length " << n);
    expectRoundTrip(makeBlock(Kind::random, n, static_cast<std::uint32_t>(n)));
  }
}

TEST(Invert, ReusesBuffersForShorterBlocks) {
  const Decoder decoder = makeDecoder(ST4_BLOCK_SIZE);
  for (std::size_t n : {std::size_t{ST4_BLOCK_SIZE}, std::size_t{1000}, std::size_t{5}}) {
    SCOPED_TRACE(::testing::Message() << "length " << n);
    const Bytes block = makeBlock(Kind::binary, n, static_cast<std::uint32_t>(n));
    const Bytes payload = sortBlock(block);
    Bytes out(n);
    EXPECT_EQ(st4_decode_block(decoder.get(), payload.data(), tailOf(block).data(), out.data(),
                               static_cast<std::uint32_t>(n)),
              ST4_OK);
    EXPECT_EQ(out, block);
    EXPECT_EQ(st4_decoder_contexts(decoder.get()), contextsOf(block).size());
  }
}

// A stream's final block of 1 to 4 bytes is raw; the inverse takes no block
// that short, and writes nothing for it.
TEST(Invert, RejectsBlocksShorterThanFive) {
  const Decoder decoder = makeDecoder(16);
  const Bytes payload = bytes("aaaabbbbccccdddd");
  const Tail tail = tailOf(bytes("abcd"));
  for (std::uint32_t n = 1; n < ST4_MIN_BLOCK; ++n) {
    Bytes out(16, '?');
    EXPECT_EQ(st4_decode_block(decoder.get(), payload.data(), tail.data(), out.data(), n),
              ST4_ERROR_ARGUMENT)
        << "length " << n;
    EXPECT_EQ(out, Bytes(16, '?')) << "length " << n;
  }
}

struct DamagedCase {
  const char* why;
  Bytes payload;
  Tail tail;
  int result;
  bool pastLastRow;
};

// The walk used to hang on an absent context, read past the payload for a
// group past the last row, and report the wrong bytes of a walk that came
// back through another group's rows as restored.
TEST(Invert, DamagedPayloads) {
  const DamagedCase cases[] = {
      {"absent context", bytes("bdbacrraaaa"), tailOf(bytes("zzzz")), ST4_ERROR_DAMAGED, false},
      {"absent context of four zero bytes", bytes("bdbacrraaaa"), {0, 0, 0, 0},
       ST4_ERROR_DAMAGED, false},
      {"a group past the last row", bytes("aabaaba"), tailOf(bytes("aabb")), ST4_ERROR_DAMAGED,
       true},
      {"back at the start through another group's rows", bytes("baaaabb"), tailOf(bytes("aaaa")),
       ST4_ERROR_DAMAGED, false},
      {"not back at the start", bytes("babbab"), tailOf(bytes("aabb")), ST4_NOT_CYCLIC, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const Walk expected = referenceWalk(c.payload, wordOf(c.tail));
    ASSERT_EQ(expected.result, c.result);
    ASSERT_EQ(expected.pastLastRow, c.pastLastRow);
    const Inverted v = invert(c.payload, c.tail);
    EXPECT_EQ(v.result, c.result);
    if (c.result == ST4_NOT_CYCLIC) {
      EXPECT_EQ(v.out, expected.out);
    }
  }
}

// Any payload: the same outcome as the reference, and a block reported
// restored is one that the forward sort turns back into payload and tail.
void expectAsReference(const Bytes& payload, const Tail& tail) {
  const Walk expected = referenceWalk(payload, wordOf(tail));
  const Inverted v = invert(payload, tail);
  ASSERT_EQ(v.result, expected.result);
  if (v.result != ST4_ERROR_DAMAGED) {
    ASSERT_EQ(v.out, expected.out);
  }
  if (v.result == ST4_OK) {
    ASSERT_EQ(sortBlock(v.out), payload);
    ASSERT_EQ(tailOf(v.out), tail);
  }
}

TEST(Invert, ArbitraryPayloadsMatchTheReference) {
  std::mt19937 gen(5);
  for (int round = 0; round < 3000; ++round) {
    const std::size_t n = ST4_MIN_BLOCK + gen() % 36;
    const std::uint32_t alphabet = 1 + gen() % 4;
    Bytes payload(n);
    for (auto& b : payload) b = static_cast<std::uint8_t>('a' + gen() % alphabet);
    Tail tail;
    for (auto& b : tail) b = static_cast<std::uint8_t>('a' + gen() % alphabet);
    SCOPED_TRACE(::testing::Message() << "round " << round);
    expectAsReference(payload, tail);
  }
}

// n letters, each 'a' or 'b' as the bits of code give them from the lowest up.
Bytes twoLetters(std::uint32_t code, std::size_t n) {
  Bytes letters;
  for (std::size_t i = 0; i < n; ++i)
    letters.push_back(static_cast<std::uint8_t>('a' + (code >> i & 1)));
  return letters;
}

// The walks check no order within a group of fixed successors, and take
// either path by the share of such rows; every short payload and tail over
// two letters shows that a walk they accept is the reference's.
TEST(Invert, EveryShortPayloadMatchesTheReference) {
  for (std::size_t n = ST4_MIN_BLOCK; n <= 12; ++n) {
    for (std::uint32_t code = 0; code < 1u << n; ++code) {
      const Bytes payload = twoLetters(code, n);
      for (std::uint32_t tailCode = 0; tailCode < 16; ++tailCode) {
        Tail tail;
        const Bytes letters = twoLetters(tailCode, ST4_TAIL_SIZE);
        std::copy(letters.begin(), letters.end(), tail.begin());
        SCOPED_TRACE("payload " + std::string(payload.begin(), payload.end()) + " tail " +
                     std::string(letters.begin(), letters.end()));
        expectAsReference(payload, tail);
        if (HasFatalFailure()) return;
      }
    }
  }
}

// Text takes the row-by-row walk; random bytes, whose rows nearly all have
// a context of their own, the piece walk.
TEST(Invert, FlippedBytesMatchTheReference) {
  for (const Kind kind : {Kind::text, Kind::random}) {
    std::mt19937 gen(8);
    const Bytes block = makeBlock(kind, 3000, 8);
    const Bytes payload = sortBlock(block);
    for (int round = 0; round < 300; ++round) {
      Bytes damaged = payload;
      Tail tail = tailOf(block);
      const std::size_t at = gen() % (damaged.size() + ST4_TAIL_SIZE);
      const auto value = static_cast<std::uint8_t>(gen());
      if (at < damaged.size()) damaged[at] = value;
      else tail[at - damaged.size()] ^= static_cast<std::uint8_t>(value | 1u);
      SCOPED_TRACE(::testing::Message()
                   << "kind " << static_cast<int>(kind) << " round " << round << " at " << at);
      expectAsReference(damaged, tail);
    }
  }
}

}  // namespace
