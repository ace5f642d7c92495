// Order-4 block sort: reorders a block by the four bytes before each position.
#pragma once

#include <cstddef>
#include <cstdint>

#include "buffer.h"

namespace st4::forward {

// Work memory of the sort, reserved once for the longest block and reused.
struct SortContext {
  // Indexed by later byte * 256 + earlier byte, so that bucket order is index
  // order and every key is two adjacent bytes read as a little-endian number.
  // The byte sort keeps rows here instead.
  Buffer<std::int32_t> counters;
  // The pair sort's pass-1 rows: the pass-2 key (B[i-2], B[i-1]) and then
  // B[i], from the lowest byte up, the top byte zero. Three bytes would do;
  // whole words are stored and loaded faster.
  Buffer<std::uint32_t> rows;
  std::size_t capacity = 0;
};

// Reserves c for blocks of up to capacity bytes; false, c unchanged, when
// memory runs out.
bool reserve(SortContext& c, std::size_t capacity);

// The bytes reserve takes for capacity, counted as allocateLarge maps them.
std::size_t reservedBytes(std::size_t capacity);

// Blocks shorter than this are sorted by four passes of one byte each over
// 256 buckets; from it up, by two passes over the 65,536 pairs, whose
// counters cost as much to clear and sum at any length. The two cost the
// same near here on text and machine code (bench/small_bench).
constexpr std::size_t minPairSort = 8192;

// Writes to payload[0..n-1] the bytes of block[0..n-1] ordered by context
// word, the nearest byte most significant, equal contexts in position order.
// 5 <= n <= c.capacity; payload is block or does not overlap it.
void transformblock(SortContext& c, const std::uint8_t* block, std::uint8_t* payload,
                    std::size_t n);

// The two shapes transformblock picks between by length, under its
// contract; sortByBytes also needs n <= 65,536, as it keeps rows in the
// pair counters, and sortByPairs a context reserved for minPairSort or more,
// as one for less has no pair counters.
void sortByPairs(SortContext& c, const std::uint8_t* block, std::uint8_t* payload,
                 std::size_t n);
void sortByBytes(SortContext& c, const std::uint8_t* block, std::uint8_t* payload,
                 std::size_t n);

}  // namespace st4::forward
