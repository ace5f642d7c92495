// How many worker threads "automatic" means on this machine.
#pragma once

#include <pthread.h>

#include <cstddef>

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

// The address space a worker's stack takes, with its guard page.
std::size_t stackBytes();

// Starts a worker on run(arg) with every signal blocked, so that signals go
// to the caller's threads, which handle them, and with a stack of its own
// size: the default follows RLIMIT_STACK, often 8 MiB, which a worker does
// not need. The worker is a plain POSIX thread because a std::thread frees
// its start state in the new thread, and the C library answers a thread's
// first free() by reserving a heap of 64 MiB for it. False when the thread
// cannot be had: no room for its stack, or no task left under RLIMIT_NPROC.
bool startThread(pthread_t& thread, void* (*run)(void*), void* arg);

}  // namespace st4
