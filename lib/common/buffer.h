// Buffers that free themselves and come back null when memory runs out.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace st4 {

// Frees a heap buffer, or unmaps the bytes that allocateLarge mapped.
struct Free {
  std::size_t mapped = 0;
  void operator()(void* p) const {
    if (mapped != 0) munmap(p, mapped);
    else std::free(p);
  }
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

// AddressSanitizer checks the bounds of heap buffers only, and a mapping's
// last page would hide a step past its end, so under it every buffer comes
// from the heap.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool mapLarge = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool mapLarge = false;
#else
constexpr bool mapLarge = true;
#endif
#else
constexpr bool mapLarge = true;
#endif

inline std::size_t pageSize() { return static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }

// Below this, a buffer comes from the heap: a mapping of its own would cost a
// short block more in system calls and page faults than its work, each time
// a context for it is made.
constexpr std::size_t heapBelow = std::size_t{64} << 10;

// The bytes that allocateLarge<T>(count) takes: whole pages, as it maps
// them, from heapBelow up; below that, what it asks of the heap.
template <typename T>
std::size_t largeBytes(std::size_t count) {
  const std::size_t bytes = count * sizeof(T), page = pageSize();
  return bytes < heapBelow ? bytes : (bytes + page - 1) / page * page;
}

// Maps length bytes, whole pages, at a multiple of align, a power of two of
// at least a page. Maps align more and unmaps the slack on both sides, where
// posix_memalign keeps it mapped, so that what is mapped is length exactly.
inline void* mapAligned(std::size_t length, std::size_t align) {
  const std::size_t slack = align - pageSize();
  void* const m =
      mmap(nullptr, length + slack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return nullptr;
  const auto base = reinterpret_cast<std::uintptr_t>(m);
  const std::uintptr_t start = (base + align - 1) & ~(std::uintptr_t{align} - 1);
  const std::size_t before = start - base, after = slack - before;
  if (before != 0) munmap(m, before);
  if (after != 0) munmap(reinterpret_cast<void*>(start + length), after);
  return reinterpret_cast<void*>(start);
}

// A buffer for random access over megabytes, mapped by itself so that the
// memory a context reports is what it maps. From 2 MiB up it is on huge
// pages where the system grants them, since with 4 KiB pages nearly every
// access of the inverse's walk misses the TLB as well as the cache.
template <typename T>
Buffer<T> allocateLarge(std::size_t count) {
  constexpr std::size_t hugePage = std::size_t{2} << 20;
  const std::size_t length = largeBytes<T>(count);
  if (!mapLarge || count * sizeof(T) < heapBelow) return allocate<T>(count);
  const bool huge = length >= hugePage;
  void* const p = mapAligned(length, huge ? hugePage : pageSize());
  if (!p) return nullptr;
  if (huge) madvise(p, length, MADV_HUGEPAGE);
  return Buffer<T>(static_cast<T*>(p), Free{length});
}

}  // namespace st4
