// How many worker threads "automatic" means on this machine.
#pragma once

#include <csignal>
#include <cstddef>
#include <thread>

#include "st4.h"

namespace st4 {

// More workers than this gain nothing: the inverse is bound by memory
// bandwidth well before.
constexpr unsigned maxThreads = ST4_MAX_THREADS;

// The CPUs this process may run on (affinity mask, cgroup CPU quota),
// lowered until threads * perThreadBytes fits a quarter of the memory it may
// use (physical memory, cgroup limit, RLIMIT_AS and RLIMIT_DATA), capped at
// maxThreads; at least 1. perThreadBytes counts all a worker maps: its
// context, its blocks in flight and its stack (a worker never allocates, so
// the C library never reserves a heap for it).
unsigned autoThreads(std::size_t perThreadBytes);

// Whether count more threads, with stacks of the default size, fit in the
// address space and data limits left to the process. Starting a thread that
// does not fit throws, and under such limits the exception itself may not
// be allocated, which would end the process.
bool threadsFit(unsigned count);

// The address space a thread's stack takes: RLIMIT_STACK, as the C library
// sizes it, 8 MiB when unlimited, and a guard page.
std::size_t stackBytes();

// Starts thread on run with every signal blocked, so that signals go to the
// caller's threads, which handle them. False when the thread cannot be had:
// no room for its stack, or no task left under RLIMIT_NPROC.
template <typename Run>
bool startThread(std::thread& thread, Run run) {
  if (!threadsFit(1)) return false;
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);
  bool started = true;
  try {
    thread = std::thread(run);
  } catch (...) {
    started = false;
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return started;
}

}  // namespace st4
