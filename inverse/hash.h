// Context count table: counts the context words of a block, then hands out
// the rows of each context's group in ascending order.
#pragma once

#include <cstdint>
#include <cstdio>

namespace mellick {

// Slot count of a new table: a prime, so that every probe sequence reaches
// every slot.
constexpr std::uint32_t firstTableSize = 300007;

// The smallest prime slot count that holds keys distinct keys with at most
// 7/8 of its slots taken.
std::uint32_t grownTableSize(std::uint32_t keys);

// Creates an empty table with firstTableSize slots, to count at most maxKeys
// distinct keys; it grows once, to grownTableSize(maxKeys), when 7/8 of its
// slots are taken. Aborts the process when memory runs out.
void initHash(std::uint32_t maxKeys);

// Counts one occurrence of key.
void h_inc(std::uint32_t key);

// Sorts the distinct keys and turns each count into the first row of the
// key's group, writing "Sorting N contexts ... adding ... done" to progress
// unless it is null.
void sumSortHash(std::FILE* progress);

// Returns the next row of key's group and moves past it, or -1 when the table
// does not hold key. A group asked for more rows than it has goes on into the
// rows after it, past the last group to rows at or past the number of
// occurrences counted.
std::int32_t h_get_inc(std::uint32_t key);

// True when h_get_inc has gone past the end of a group since sumSortHash.
bool overranGroup();

void freeHash();

// The unsigned order of two context words, for std::qsort.
int cmp(const void* a, const void* b);

}  // namespace mellick
