/*
 * Runs numbered jobs on worker threads and picks how many threads suit the machine. Submitting
 * raises one counter and a worker claims a job by raising another, so the gap between them is the
 * queue and jobs start in number order. One mutex guards both counters, the stop flag and the
 * callers' done flags. Workers sleep on one condition variable, callers awaiting a result on
 * another.
 */
#include "threads.h"

#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <new>
#include <string>

namespace st4 {
namespace {

constexpr std::uint64_t unlimited = UINT64_MAX;

// The cgroup (v2) directory of this process, or the root where that is not
// mounted as a unified hierarchy.
std::string cgroupDirectory() {
  std::ifstream in("/proc/self/cgroup");
  // A line "0::/user/app" gives "/sys/fs/cgroup/user/app", as substr(3) keeps the slash.
  for (std::string line; std::getline(in, line);)
    if (line.rfind("0::", 0) == 0) return "/sys/fs/cgroup" + line.substr(3);
  return "/sys/fs/cgroup";
}

// cpu.max holds "max PERIOD" or "QUOTA PERIOD" in microseconds.
unsigned quotaCpus(const std::string& dir) {
  std::ifstream in(dir + "/cpu.max");
  std::string quota;
  std::uint64_t period = 0;
  if (!(in >> quota >> period) || quota == "max" || period == 0) return maxThreads;
  const std::uint64_t q = std::stoull(quota);
  // Rounds up, so a quota of 150000 in a period of 100000 gives 2 threads; a quota of 0 still
  // gives 1.
  return static_cast<unsigned>(std::max<std::uint64_t>(1, (q + period - 1) / period));
}

std::uint64_t memoryLimit(const std::string& dir) {
  std::uint64_t limit = unlimited;
  const long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGESIZE);
  if (pages > 0 && pageSize > 0)
    limit = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
  std::ifstream in(dir + "/memory.max");
  std::string cgroup;
  // stoull throws on text that is no number, which autoThreads catches.
  if (in >> cgroup && cgroup != "max") limit = std::min<std::uint64_t>(limit, std::stoull(cgroup));
  for (const int resource : {RLIMIT_AS, RLIMIT_DATA}) {
    struct rlimit r {};
    if (getrlimit(resource, &r) == 0 && r.rlim_cur != RLIM_INFINITY)
      limit = std::min<std::uint64_t>(limit, r.rlim_cur);
  }
  return limit;
}

// Far more than the cores' deepest call chain, sanitizers included.
constexpr std::size_t workerStack = std::size_t{1} << 20;

void* work(void* opaque) {
  const auto& worker = *static_cast<const Pool::Worker*>(opaque);
  Pool& pool = *worker.pool;
  for (;;) {
    std::uint64_t job;
    {
      std::unique_lock<std::mutex> held(pool.lock);
      pool.queued.wait(held, [&] { return pool.stop || pool.taken < pool.submitted; });
      // Stop is tested before the counters, so jobs still queued at shutdown are dropped.
      if (pool.stop) return nullptr;
      job = pool.taken++;
    }
    // Runs with the lock released, so that jobs overlap and finish can take the same lock.
    pool.run(pool.owner, worker.context, job);
  }
}

}  // namespace

std::size_t stackBytes() { return workerStack + static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }

bool startThread(pthread_t& thread, void* (*run)(void*), void* arg) {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  sigset_t all, before;
  sigfillset(&all);
  // A new thread inherits the mask, so blocking everything here keeps process signals off the
  // workers; the caller's own mask is restored below.
  pthread_sigmask(SIG_SETMASK, &all, &before);
  const bool started = pthread_attr_setstacksize(&attributes, workerStack) == 0 &&
                       pthread_create(&thread, &attributes, run, arg) == 0;
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  pthread_attr_destroy(&attributes);
  return started;
}

unsigned autoThreads(std::size_t perThreadBytes) {
  unsigned threads = maxThreads;
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0)
    threads = std::min(threads, static_cast<unsigned>(CPU_COUNT(&set)));
  try {
    const std::string dir = cgroupDirectory();
    threads = std::min(threads, quotaCpus(dir));
    // Workers may fill a quarter of the limit: with 8 GiB and 512 MiB each, that is 4 threads.
    const std::uint64_t soft = memoryLimit(dir) / 4;
    if (perThreadBytes > 0)
      threads = static_cast<unsigned>(std::min<std::uint64_t>(threads, soft / perThreadBytes));
  } catch (...) {
    // An unreadable or odd cgroup file leaves the count to the affinity mask.
  }
  return std::max(threads, 1u);
}

Pool* createPool(void (*run)(void*, void*, std::uint64_t), void* owner) {
  // Allocated apart from construction so that destroyPool can release the memory without running
  // the destructor.
  void* const memory = std::malloc(sizeof(Pool));
  if (!memory) return nullptr;
  auto* const pool = new (memory) Pool;
  pool->run = run;
  pool->owner = owner;
  pool->process = getpid();
  return pool;
}

bool addWorker(Pool& pool, void* context) {
  Pool::Worker& worker = pool.workers[pool.count];
  worker = {&pool, context, {}};
  if (!startThread(worker.thread, work, &worker)) return false;
  // Counted only once started, so destroyPool joins no thread that failed to start.
  ++pool.count;
  return true;
}

void submit(Pool& pool) {
  {
    const std::lock_guard<std::mutex> held(pool.lock);
    ++pool.submitted;
  }
  pool.queued.notify_one();
}

void finish(Pool& pool, bool& done) {
  {
    const std::lock_guard<std::mutex> held(pool.lock);
    // Set under the lock, or a waiter could test the flag, miss the notification and sleep on.
    done = true;
  }
  pool.finished.notify_all();
}

bool isDone(Pool& pool, const bool& done) {
  const std::lock_guard<std::mutex> held(pool.lock);
  return done;
}

void awaitDone(Pool& pool, const bool& done) {
  std::unique_lock<std::mutex> held(pool.lock);
  pool.finished.wait(held, [&] { return done; });
}

void rewind(Pool& pool, std::uint64_t first) {
  const std::lock_guard<std::mutex> held(pool.lock);
  // Equal counters mean an empty queue; the next submit then queues job number first.
  pool.submitted = pool.taken = first;
}

bool inherited(const Pool& pool) { return pool.process != getpid(); }

void destroyPool(Pool* pool) {
  if (!pool) return;
  // After a fork the child has no workers to join and the mutex may be held forever, so there only
  // the memory is freed.
  if (!inherited(*pool)) {
    {
      const std::lock_guard<std::mutex> held(pool->lock);
      pool->stop = true;
    }
    pool->queued.notify_all();
    for (unsigned w = 0; w < pool->count; ++w) pthread_join(pool->workers[w].thread, nullptr);
    pool->~Pool();
  }
  std::free(pool);
}

}  // namespace st4
