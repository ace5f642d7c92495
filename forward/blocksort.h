// Order-4 block sort: reorders a block by the four bytes before each position.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

namespace torvane {

// The transformed stream: a header byte, then one record per block of at most
// blockSize bytes; a block of minSortedBlock or more bytes is written as its
// last tailLength bytes followed by its payload, a shorter final block raw.
constexpr std::size_t blockSize = 2097152;
constexpr std::size_t tailLength = 4;
constexpr std::size_t minSortedBlock = 5;

struct Free {
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Buffer = std::unique_ptr<T[], Free>;

// A buffer of count uninitialised elements, null when memory runs out. This
// is malloc rather than new (std::nothrow): with memory all but gone, the
// exception that the latter throws and catches inside can itself fail to be
// allocated, and the runtime then terminates the process.
template <typename T>
Buffer<T> allocate(std::size_t count) {
  return Buffer<T>(static_cast<T*>(std::malloc(count * sizeof(T))));
}

// The smallest k with 2^k >= the first block's length.
std::uint8_t headerByte(std::size_t firstBlockLength);

// Allocates the sort buffers once for blocks of up to capacity bytes.
// Returns false, holding nothing, when memory runs out.
bool reserveSortBuffers(std::size_t capacity);

// Replaces block[0..n-1] (minSortedBlock <= n <= the reserved capacity) by its
// payload: the bytes ordered by context word, the nearest byte most
// significant, equal contexts in position order. Progress goes to progress
// unless it is null. Returns 0.
int transformblock(std::uint8_t* block, std::size_t n, std::FILE* progress);

}  // namespace torvane
