/*
 * Picks an automatic thread count and starts threads with a fixed stack size. The count begins at
 * maxThreads and is only lowered, by the affinity mask, the cgroup's CPU quota and available
 * memory, with one thread as the floor. The stream engine's setUp passes in what one worker costs,
 * stack included, and then starts its workers here.
 */
#include "threads.h"

#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <string>

namespace st4 {
namespace {

constexpr std::uint64_t unlimited = UINT64_MAX;

// The cgroup (v2) directory of this process, or the root where that is not
// mounted as a unified hierarchy.
std::string cgroupDirectory() {
  std::ifstream in("/proc/self/cgroup");
  // The unified hierarchy's line begins "0::", so "0::/a/b" gives "/sys/fs/cgroup/a/b".
  for (std::string line; std::getline(in, line);)
    if (line.rfind("0::", 0) == 0) return "/sys/fs/cgroup" + line.substr(3);
  return "/sys/fs/cgroup";
}

// cpu.max holds "max PERIOD" or "QUOTA PERIOD" in microseconds.
unsigned quotaCpus(const std::string& dir) {
  std::ifstream in(dir + "/cpu.max");
  std::string quota;
  std::uint64_t period = 0;
  // A missing file fails the read and counts as no quota; maxThreads then lowers nothing.
  if (!(in >> quota >> period) || quota == "max" || period == 0) return maxThreads;
  const std::uint64_t q = std::stoull(quota);
  // Rounds up, so a quota of 150000 per 100000 gives 2.
  return static_cast<unsigned>(std::max<std::uint64_t>(1, (q + period - 1) / period));
}

std::uint64_t memoryLimit(const std::string& dir) {
  std::uint64_t limit = unlimited;
  const long pages = sysconf(_SC_PHYS_PAGES), pageSize = sysconf(_SC_PAGESIZE);
  if (pages > 0 && pageSize > 0)
    limit = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
  std::ifstream in(dir + "/memory.max");
  std::string cgroup;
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

}  // namespace

std::size_t stackBytes() { return workerStack + static_cast<std::size_t>(sysconf(_SC_PAGESIZE)); }

bool startThread(pthread_t& thread, void* (*run)(void*), void* arg) {
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return false;
  sigset_t all, before;
  sigfillset(&all);
  // A new thread inherits the mask, so blocking everything around pthread_create keeps process
  // signals off the workers; the caller's own mask comes back on either outcome.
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
    // Threads may fill a quarter of the limit: with 8 GiB and 512 MiB each, 4.
    const std::uint64_t soft = memoryLimit(dir) / 4;
    if (perThreadBytes > 0)
      threads = static_cast<unsigned>(std::min<std::uint64_t>(threads, soft / perThreadBytes));
  } catch (...) {
    // An unreadable or odd cgroup file leaves the count to the affinity mask.
  }
  // The memory division can yield 0.
  return std::max(threads, 1u);
}

}  // namespace st4
