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

// Whether count more threads, with stacks of the default size, fit in the
// address space and data limits left to the process. Starting a thread that
// does not fit throws, and under such limits the exception itself may not
// be allocated, which would end the process.
bool threadsFit(unsigned count);

}  // namespace st4
