// Heap buffers that free themselves and come back null when memory runs out.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdlib>
#include <memory>

namespace st4 {

struct Free {
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Buffer = std::unique_ptr<T[], Free>;

// posix_memalign rather than new (std::nothrow): with memory all but gone,
// the exception that the latter throws and catches inside can itself fail to
// be allocated, and the runtime then terminates the process. Buffers start
// on a cache line: the kernel copies into a misaligned one at a fraction of
// the speed (2 MiB reads from a file at 1.3 GB/s instead of 7).
template <typename T>
Buffer<T> allocate(std::size_t count) {
  constexpr std::size_t line = 64;
  void* p = nullptr;
  if (posix_memalign(&p, line, count * sizeof(T)) != 0) return nullptr;
  return Buffer<T>(static_cast<T*>(p));
}

// A buffer for random access over megabytes: on huge pages where the system
// grants them, since with 4 KiB pages nearly every access of the inverse's
// walk misses the TLB as well as the cache.
template <typename T>
Buffer<T> allocateLarge(std::size_t count) {
  constexpr std::size_t hugePage = std::size_t{2} << 20;
  const std::size_t bytes = count * sizeof(T);
  if (bytes < hugePage) return allocate<T>(count);
  void* p = nullptr;
  const std::size_t rounded = (bytes + hugePage - 1) / hugePage * hugePage;
  if (posix_memalign(&p, hugePage, rounded) != 0) return nullptr;
  madvise(p, rounded, MADV_HUGEPAGE);
  return Buffer<T>(static_cast<T*>(p));
}

}  // namespace st4
