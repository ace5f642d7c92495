// Heap buffers that free themselves and come back null when memory runs out.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <memory>

namespace st4 {

struct Free {
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Buffer = std::unique_ptr<T[], Free>;

// malloc rather than new (std::nothrow): with memory all but gone, the
// exception that the latter throws and catches inside can itself fail to be
// allocated, and the runtime then terminates the process.
template <typename T>
Buffer<T> allocate(std::size_t count) {
  return Buffer<T>(static_cast<T*>(std::malloc(count * sizeof(T))));
}

}  // namespace st4
