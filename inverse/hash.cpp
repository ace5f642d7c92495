#include "hash.h"

#include <cstdlib>

#include "buffer.h"

namespace mellick {
namespace {

// A key's rows run from next up to end. While counting, every group starts
// at row 0, so end is the key's count; sumSortHash moves each group to its
// first row. A group has at least one row, so end 0 marks an empty slot,
// which also holds key 0: a match needs end != 0 as well.
struct Slot {
  std::uint32_t key;
  std::int32_t next;
  std::int32_t end;
};

constexpr std::uint32_t stepRange = 10009;

std::uint32_t tablesize = 0, entries = 0, maxEntries = 0;
Buffer<Slot> table;
Buffer<std::uint32_t> keylist;  // distinct keys, in first-counted order
bool overran = false;

bool isPrime(std::uint32_t p) {
  if (p < 2) return false;
  for (std::uint32_t d = 2; d <= p / d; ++d)
    if (p % d == 0) return false;
  return true;
}

bool isEmpty(const Slot& s) { return s.end == 0; }

// The table's fatal case: abort flushes nothing, so output still buffered is lost.
[[noreturn]] void outOfMemory() {
  std::fputs("Could not allocate hash table, aborting\n", stderr);
  std::abort();
}

Buffer<Slot> emptyTable(std::uint32_t size) {
  auto slots = allocateZeroed<Slot>(size);
  if (!slots) outOfMemory();
  return slots;
}

// Returns the slot holding key, or else the first empty slot of key's probe
// sequence. This ends because the table is never more than 7/8 full and, its
// slot count being prime, every step is coprime to it, so the sequence visits
// every slot before it repeats.
Slot& probe(std::uint32_t key) {
  std::uint32_t h = key % tablesize;
  const std::uint32_t step = key % stepRange + 1;
  for (;;) {
    Slot& s = table[h];
    if (isEmpty(s) || s.key == key) return s;
    h += step;
    if (h >= tablesize) h -= tablesize;
  }
}

void grow() {
  const std::uint32_t oldSize = tablesize;
  Buffer<Slot> old = std::move(table);
  tablesize = grownTableSize(maxEntries);
  table = emptyTable(tablesize);
  for (std::uint32_t i = 0; i < oldSize; ++i)
    if (!isEmpty(old[i])) probe(old[i].key) = old[i];
}

// Out of line, so that the path taken for every occurrence stays small.
[[gnu::noinline]] void addGrown(std::uint32_t key) {
  grow();
  probe(key) = Slot{key, 0, 1};
  keylist[entries++] = key;
}

}  // namespace

std::uint32_t grownTableSize(std::uint32_t keys) {
  std::uint32_t p = keys + keys / 7;
  while (p - p / 8 < keys || !isPrime(p)) ++p;
  return p;
}

void initHash(std::uint32_t maxKeys) {
  tablesize = firstTableSize;
  entries = 0;
  maxEntries = maxKeys;
  table = emptyTable(tablesize);
  keylist = allocate<std::uint32_t>(maxKeys);
  if (!keylist) outOfMemory();
}

void h_inc(std::uint32_t key) {
  Slot& s = probe(key);
  if (!isEmpty(s)) {
    ++s.end;
    return;
  }
  // Growing once, sized for the whole block, keeps blocks that fit the first
  // table as fast as ever and still takes a block of all-distinct contexts.
  if (entries == tablesize - tablesize / 8) {
    addGrown(key);
    return;
  }
  s = Slot{key, 0, 1};
  keylist[entries++] = key;
}

void sumSortHash(std::FILE* progress) {
  if (progress) std::fprintf(progress, "Sorting %ld contexts ... ", static_cast<long>(entries));
  std::qsort(keylist.get(), entries, sizeof keylist[0], cmp);
  if (progress) std::fputs("adding ... ", progress);
  std::int32_t sum = 0;
  for (std::uint32_t i = 0; i < entries; ++i) {
    Slot& s = probe(keylist[i]);
    s.next = sum;
    sum += s.end;
    s.end = sum;
  }
  keylist.reset();
  overran = false;
  if (progress) std::fputs("done\n", progress);
}

std::int32_t h_get_inc(std::uint32_t key) {
  Slot& s = probe(key);
  if (isEmpty(s)) return -1;
  if (s.next >= s.end) overran = true;
  return s.next++;
}

bool overranGroup() { return overran; }

void freeHash() {
  table.reset();
  keylist.reset();
  tablesize = entries = maxEntries = 0;
}

int cmp(const void* a, const void* b) {
  const std::uint32_t x = *static_cast<const std::uint32_t*>(a);
  const std::uint32_t y = *static_cast<const std::uint32_t*>(b);
  return x > y ? 1 : x < y ? -1 : 0;
}

}  // namespace mellick
