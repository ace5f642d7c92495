// How many worker threads "automatic" means on this machine.
#pragma once

#include <pthread.h>
#include <sys/types.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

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

// Worker threads that take jobs in the order they are submitted: job j is the
// j-th since the pool was made or last rewound, and its worker runs
// run(owner, its context, j). The pool outlives the streams coded on it: a
// stream's reset keeps it. Its lock also guards what its owner shares with
// the workers.
struct Pool {
  std::mutex lock;
  std::condition_variable queued, finished;
  std::condition_variable changed;  // the owner's, for what it shares with the workers
  std::uint64_t submitted = 0, taken = 0;
  bool stop = false;
  void (*run)(void* owner, void* context, std::uint64_t job) = nullptr;
  void* owner = nullptr;
  pid_t process = 0;  // the process whose threads the workers are
  struct Worker {
    Pool* pool;
    void* context;
    pthread_t thread;
  } workers[maxThreads] = {};
  unsigned count = 0;
};

// A pool with no workers yet, or NULL when memory runs out. Its address stays
// the same for its life.
Pool* createPool(void (*run)(void*, void*, std::uint64_t), void* owner);

// Starts one more worker, with context; false when no thread can be had.
bool addWorker(Pool& pool, void* context);

// Queues the next job.
void submit(Pool& pool);

// Sets a job's done flag under the lock, and wakes whoever waits on it.
void finish(Pool& pool, bool& done);
bool isDone(Pool& pool, const bool& done);
void awaitDone(Pool& pool, const bool& done);

// Numbers the next job first; every job submitted must be done.
void rewind(Pool& pool, std::uint64_t first);

// Whether the workers were started by another process, of which this one is
// a child through fork(): they do not run here, and the pool's lock and
// conditions are as they stood in the parent, perhaps held.
bool inherited(const Pool& pool);

// Stops and joins the workers and frees the pool; NULL is ignored. An
// inherited pool is only freed: there are no threads to join, and its
// conditions would wait for waiters that do not exist.
void destroyPool(Pool* pool);

}  // namespace st4
