// The forward block sort through the public API.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <numeric>

#include "st4.h"
#include "support.h"

namespace {

using Encoder = std::unique_ptr<st4_encoder, decltype(&st4_encoder_free)>;

Encoder makeEncoder(std::size_t capacity) {
  Encoder e(st4_encoder_create(static_cast<std::uint32_t>(capacity)), st4_encoder_free);
  // A fatal gtest assertion cannot be used in a function that returns a value, so failure aborts
  // the run.
  if (!e) std::abort();
  return e;
}

// Sorts block in place with encoder and checks the tail it hands back.
void sortWith(st4_encoder* encoder, Bytes& block) {
  // The call below sorts in place, so the input is copied first; the tail can only be checked
  // against the copy.
  const Bytes original = block;
  std::uint8_t tail[ST4_TAIL_SIZE];
  ASSERT_EQ(st4_encode_block(encoder, block.data(), block.data(),
                             static_cast<std::uint32_t>(block.size()), tail),
            ST4_OK);
  // Stepping back from the end needs a block of at least ST4_TAIL_SIZE bytes.
  EXPECT_TRUE(std::equal(tail, tail + ST4_TAIL_SIZE, original.end() - ST4_TAIL_SIZE))
      << "tail is not the block's last four bytes";
}

// The encoder has exactly the block's length, so that the sanitizers see any
// step beyond it.
Bytes sortBlock(Bytes block) {
  const Encoder encoder = makeEncoder(block.size());
  sortWith(encoder.get(), block);
  return block;
}

// Direct definition: positions stably sorted by (B[i-1], B[i-2], B[i-3], B[i-4]).
Bytes directSort(const Bytes& block) {
  const std::size_t n = block.size();
  auto word = [&](std::size_t i) {
    std::uint32_t w = 0;
    // Adding 4 * n before subtracting keeps the unsigned index from wrapping below zero: with n =
    // 5, i = 0 and back = 1 it is 19 % 5 = 4, the last byte. The nearest byte is shifted in first
    // and so ends up on top, which makes comparing words the same as comparing contexts byte by
    // byte.
    for (std::size_t back = 1; back <= 4; ++back) w = w << 8 | block[(i + 4 * n - back) % n];
    return w;
  };
  std::vector<std::uint32_t> words(n);
  for (std::size_t i = 0; i < n; ++i) words[i] = word(i);
  std::vector<std::size_t> order(n);
  std::iota(order.begin(), order.end(), 0);
  // Ties must keep position order. In "abracadabra" positions 0 and 4 both follow a, r, b, a read
  // backwards, so their bytes come out as a, then c.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return words[a] < words[b]; });
  Bytes payload(n);
  for (std::size_t r = 0; r < n; ++r) payload[r] = block[order[r]];
  return payload;
}

struct SortCase {
  const char* why;
  Bytes block, payload;
};

TEST(Blocksort, KnownBlocks) {
  const SortCase cases[] = {
      {"worked example", bytes("abracadabra"), bytes("bdbacrraaaa")},
      {"contexts wrap around the block end", {1, 2, 3, 4, 5}, {2, 3, 4, 5, 1}},
      {"context bytes compare unsigned", {0x80, 0, 'A', 'B', 'C'}, {'A', 'B', 'C', 0x80, 0}},
      {"equal contexts keep position order", bytes("aaaaaaa"), bytes("aaaaaaa")},
      {"the nearest byte is most significant", {0, 1, 0, 2, 0, 0}, {1, 0, 2, 0, 0, 0}},
  };
  // The reference sort is held to the same literals, since the tests below rely on it alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(sortBlock(c.block), c.payload);
    EXPECT_EQ(directSort(c.block), c.payload);
  }
}

TEST(Blocksort, MatchesDirectSortOnRandomBlocks) {
  std::mt19937 gen(7);
  std::vector<std::size_t> lengths = {5, 6, 7, 8, 9, 13, 64, 255, 256, 257, 4096, 65535, 65536,
                                      65537, 1000003, ST4_BLOCK_SIZE};
  for (std::size_t n : lengths) {
    for (const Kind kind : {Kind::random, Kind::text, Kind::binary, Kind::runs}) {
      SCOPED_TRACE(::testing::Message() << "length " << n << " kind " << static_cast<int>(kind));
      const Bytes block = makeBlock(kind, n, static_cast<std::uint32_t>(gen()));
      EXPECT_EQ(sortBlock(block), directSort(block));
    }
  }
}

TEST(Blocksort, SmallAlphabetsStressEqualContexts) {
  std::mt19937 gen(11);
  for (int round = 0; round < 200; ++round) {
    // Lengths run from 5 to 304 and bytes are drawn from 0, 0x7F and 0xFE. An alphabet of one
    // gives a block of zeros, where all contexts are equal.
    const std::size_t n = 5 + gen() % 300;
    const auto alphabet = static_cast<std::uint32_t>(1 + gen() % 3);
    Bytes block(n);
    for (auto& b : block) b = static_cast<std::uint8_t>(gen() % alphabet * 0x7F);
    ASSERT_EQ(sortBlock(block), directSort(block)) << "round " << round;
  }
}

TEST(Blocksort, ReusesBuffersForShorterBlocks) {
  // One encoder takes all three blocks, longest first, so anything left over from a longer block
  // would show in a shorter one.
  const Encoder encoder = makeEncoder(1000);
  for (std::size_t n : {1000, 999, 5}) {
    Bytes block = makeBlock(Kind::text, n, static_cast<std::uint32_t>(n));
    // Computed before sortWith overwrites the block.
    const Bytes expected = directSort(block);
    sortWith(encoder.get(), block);
    EXPECT_EQ(block, expected) << "length " << n;
  }
}

// The header byte of the stream, of the first block only.
TEST(Blocksort, HeaderByteIsTheSmallestCoveringPower) {
  // Length 11 gives 4, as 8 < 11 <= 16. One byte beyond a full block starts a second block and
  // leaves the header at 21.
  const std::pair<std::size_t, int> cases[] = {
      {1, 0},  {2, 1},  {3, 2},  {4, 2},  {5, 3},  {8, 3},
      {9, 4},  {11, 4}, {16, 4}, {17, 5}, {ST4_BLOCK_SIZE, 21}, {ST4_BLOCK_SIZE + 1, 21}};
  for (const auto& [n, k] : cases) {
    const Bytes input(n, 'x');
    Bytes stream(st4_encode_bound(n));
    std::size_t written = 0;
    ASSERT_EQ(st4_encode(input.data(), n, stream.data(), stream.size(), &written, 1), ST4_OK);
    // Without this, a call that wrote nothing would pass for length 1, whose expected header
    // equals the buffer's initial zero.
    ASSERT_GT(written, 0u);
    EXPECT_EQ(stream[0], k) << "length " << n;
  }
}

}  // namespace
