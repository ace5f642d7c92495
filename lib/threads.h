// How many worker threads "automatic" means on this machine.
#pragma once

#include <cstddef>

namespace st4 {

// More workers than this gain nothing: the inverse is bound by memory
// bandwidth well before.
constexpr unsigned maxThreads = 64;

// The CPUs this process may run on (affinity mask, cgroup CPU quota),
// lowered until threads * perThreadBytes fits a quarter of the memory it may
// use (physical memory, cgroup limit, RLIMIT_AS and RLIMIT_DATA), capped at
// maxThreads; at least 1.
unsigned autoThreads(std::size_t perThreadBytes);

}  // namespace st4
