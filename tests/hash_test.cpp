#include "hash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using Keys = std::vector<std::uint32_t>;
constexpr std::uint32_t F = mellick::firstTableSize;

bool isPrime(std::uint32_t p) {
  if (p < 2) return false;
  for (std::uint32_t d = 2; d * d <= p; ++d)
    if (p % d == 0) return false;
  return true;
}

std::string sumSortText() {
  std::FILE* f = std::tmpfile();
  if (!f) std::abort();
  mellick::sumSortHash(f);
  std::rewind(f);
  std::string text;
  for (int c; (c = std::getc(f)) != EOF;) text += static_cast<char>(c);
  std::fclose(f);
  return text;
}

// Counts keys, sorts them, and checks that every key then hands out the rows
// after all smaller keys (unsigned), one per occurrence, in ascending order.
void expectNumbering(const Keys& keys, std::uint32_t maxKeys) {
  Keys sorted = keys;
  std::sort(sorted.begin(), sorted.end());
  Keys distinct = sorted;
  distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
  mellick::initHash(maxKeys);
  for (std::uint32_t k : keys) mellick::h_inc(k);
  EXPECT_EQ(sumSortText(),
            "Sorting " + std::to_string(distinct.size()) + " contexts ... adding ... done\n");
  for (std::size_t row = 0; row < sorted.size(); ++row) {
    const std::int32_t got = mellick::h_get_inc(sorted[row]);
    if (got != static_cast<std::int32_t>(row)) {
      ADD_FAILURE() << "key " << sorted[row] << ": row " << got << ", want " << row;
      break;
    }
  }
  EXPECT_FALSE(mellick::overranGroup());
  mellick::freeHash();
}

struct NumberingCase {
  const char* why;
  Keys keys;
};

TEST(Hash, CountsSortsAndNumbersKeys) {
  const NumberingCase cases[] = {
      {"key 0 counted after another key took its home slot 0", {F, 0, 2 * F, 0, 5}},
      {"key 0 counted first, then keys sharing its home slot", {0, F, 0, 2 * F}},
      {"keys sharing a home slot are all stored and found", {7, 7 + F, 7 + 2 * F, 7 + F, 7}},
      {"keys with the top bit set sort after all others",
       {0x80000000u, 0xFFFFFFFFu, 0x7FFFFFFFu, 1, 0x80000000u, 0}},
      {"the smallest key is not the first counted", {9, 9, 3, 9, 1}},
      {"one key many times", Keys(1000, 42)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    expectNumbering(c.keys, static_cast<std::uint32_t>(c.keys.size()));
  }
}

// Past the last row of a group come the rows of the next group, and past the
// last group rows at or past the number counted; both are flagged.
TEST(Hash, GroupsRunOnAndAreFlagged) {
  mellick::initHash(5);
  for (std::uint32_t k : {5u, 9u, 5u, 9u, 9u}) mellick::h_inc(k);
  mellick::sumSortHash(nullptr);
  EXPECT_EQ(mellick::h_get_inc(5), 0);
  EXPECT_EQ(mellick::h_get_inc(5), 1);
  EXPECT_FALSE(mellick::overranGroup());
  EXPECT_EQ(mellick::h_get_inc(5), 2);
  EXPECT_TRUE(mellick::overranGroup());
  mellick::freeHash();

  mellick::initHash(2);
  mellick::h_inc(9);
  mellick::h_inc(9);
  mellick::sumSortHash(nullptr);
  EXPECT_EQ(mellick::h_get_inc(9), 0);
  EXPECT_EQ(mellick::h_get_inc(9), 1);
  EXPECT_EQ(mellick::h_get_inc(9), 2);
  EXPECT_TRUE(mellick::overranGroup());
  mellick::freeHash();
}

struct AbsentCase {
  const char* why;
  Keys counted;
  std::uint32_t absent;
};

// Each of these lookups used to hang in the probe loop or hand out the count
// of an empty slot.
TEST(Hash, AbsentKeysAreReported) {
  const AbsentCase cases[] = {
      {"key 0, whose home slot is empty", {1, 2, 3}, 0},
      {"key 0, whose home slot another key holds", {F, 2 * F}, 0},
      {"a key whose home slot another key holds", {11, 11 + F}, 11 + 2 * F},
      {"a key with the top bit set", {0x80000000u}, 0x80000001u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    mellick::initHash(static_cast<std::uint32_t>(c.counted.size()));
    for (std::uint32_t k : c.counted) mellick::h_inc(k);
    mellick::sumSortHash(nullptr);
    EXPECT_EQ(mellick::h_get_inc(c.absent), -1);
    mellick::freeHash();
  }
}

TEST(Hash, EachBlockStartsWithAnEmptyTable) {
  mellick::initHash(2);
  mellick::h_inc(77);
  mellick::h_inc(0);
  mellick::sumSortHash(nullptr);
  mellick::freeHash();
  mellick::initHash(1);
  mellick::h_inc(5);
  EXPECT_EQ(sumSortText(), "Sorting 1 contexts ... adding ... done\n");
  EXPECT_EQ(mellick::h_get_inc(77), -1);
  EXPECT_EQ(mellick::h_get_inc(0), -1);
  EXPECT_EQ(mellick::h_get_inc(5), 0);
  mellick::freeHash();
}

// With 300,009 = 3 x 100,003 slots, a key whose home slot and step are both
// multiples of 3 probes only 100,003 slots, so the 100,004th such key found no
// empty slot and the probe went round for ever.
TEST(Hash, CrowdedProbeClassStillFindsRoom) {
  constexpr std::uint32_t oldSize = 300009;
  Keys keys;
  for (std::uint32_t k = 0; keys.size() < 120000; ++k)
    if (k % oldSize % 3 == 0 && (k % 10009 + 1) % 3 == 0) keys.push_back(k);
  expectNumbering(keys, static_cast<std::uint32_t>(keys.size()));
}

// The first table takes F - F/8 keys; more used to abort with "too many
// contexts", although a block of random bytes has nearly as many as bytes.
TEST(Hash, GrowsToTakeEveryDistinctKeyOfABlock) {
  const std::uint32_t firstCapacity = F - F / 8;
  for (std::uint32_t distinct : {firstCapacity, firstCapacity + 1, std::uint32_t{2097152}}) {
    SCOPED_TRACE(::testing::Message() << distinct << " distinct keys");
    Keys keys;
    keys.reserve(distinct + 100);
    // An odd factor maps distinct numbers to distinct keys.
    for (std::uint32_t i = 0; i < distinct; ++i) keys.push_back(i * 2654435761u);
    for (std::uint32_t i = 0; i < 100; ++i) keys.push_back(keys[i * 97]);
    expectNumbering(keys, static_cast<std::uint32_t>(keys.size()));

    mellick::initHash(distinct);
    for (std::uint32_t i = 0; i < distinct; ++i) mellick::h_inc(keys[i]);
    mellick::sumSortHash(nullptr);
    EXPECT_EQ(mellick::h_get_inc(1), -1) << "an absent key must end its probe";
    mellick::freeHash();
  }
}

TEST(Hash, TableSizesArePrimeAndBounded) {
  EXPECT_TRUE(isPrime(F));
  EXPECT_LE(F, 300009u) << "no more memory than the old table";
  for (std::uint32_t keys : {10u, F - F / 8 + 1, 1000000u, 2097152u}) {
    SCOPED_TRACE(::testing::Message() << keys << " keys");
    const std::uint32_t size = mellick::grownTableSize(keys);
    EXPECT_TRUE(isPrime(size));
    EXPECT_GE(size - size / 8, keys) << "the keys fit in 7/8 of the slots";
    std::uint32_t smaller = size - 1;
    while (!isPrime(smaller)) --smaller;
    EXPECT_LT(smaller - smaller / 8, keys) << "no smaller prime would do";
  }
}

TEST(Hash, CmpOrdersUnsigned) {
  const struct {
    std::uint32_t a, b;
    int order;
  } cases[] = {{0, 1, -1}, {1, 0, 1}, {5, 5, 0}, {0x80000000u, 0x7FFFFFFFu, 1},
               {0xFFFFFFFFu, 0, 1}, {0, 0xFFFFFFFFu, -1}};
  for (const auto& c : cases)
    EXPECT_EQ(mellick::cmp(&c.a, &c.b), c.order) << c.a << " vs " << c.b;
}

}  // namespace
