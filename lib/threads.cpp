#include "threads.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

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

// The process's total and data sizes in bytes, from /proc/self/statm, read
// without allocating; false where it cannot be read.
bool processSizes(std::uint64_t& total, std::uint64_t& data) {
  char text[256];
  const int fd = open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t got = read(fd, text, sizeof text - 1);
  close(fd);
  if (got <= 0) return false;
  text[got] = '\0';
  unsigned long long pages[6];
  if (std::sscanf(text, "%llu %llu %llu %llu %llu %llu", &pages[0], &pages[1], &pages[2],
                  &pages[3], &pages[4], &pages[5]) != 6)
    return false;
  const auto pageSize = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
  total = pages[0] * pageSize;
  data = pages[5] * pageSize;
  return true;
}

}  // namespace

std::size_t stackBytes() {
  struct rlimit stack {};
  std::size_t bytes = std::size_t{8} << 20;
  if (getrlimit(RLIMIT_STACK, &stack) == 0 && stack.rlim_cur != RLIM_INFINITY)
    bytes = static_cast<std::size_t>(stack.rlim_cur);
  return bytes + static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

bool threadsFit(unsigned count) {
  struct rlimit as {}, data {};
  if (getrlimit(RLIMIT_AS, &as) != 0 || getrlimit(RLIMIT_DATA, &data) != 0) return true;
  if (as.rlim_cur == RLIM_INFINITY && data.rlim_cur == RLIM_INFINITY) return true;
  // A stack and some slack for the thread's own start.
  const std::uint64_t needed = count * (stackBytes() + (std::uint64_t{1} << 20));
  std::uint64_t total = 0, used = 0;
  if (!processSizes(total, used)) return true;
  const auto fits = [&](rlim_t limit, std::uint64_t size) {
    return limit == RLIM_INFINITY || (size <= limit && limit - size >= needed);
  };
  return fits(as.rlim_cur, total) && fits(data.rlim_cur, used);
}

unsigned autoThreads(std::size_t perThreadBytes) {
  unsigned threads = maxThreads;
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0)
    threads = std::min(threads, static_cast<unsigned>(CPU_COUNT(&set)));
  try {
    const std::string dir = cgroupDirectory();
    threads = std::min(threads, quotaCpus(dir));
    const std::uint64_t soft = memoryLimit(dir) / 4;
    if (perThreadBytes > 0)
      threads = static_cast<unsigned>(std::min<std::uint64_t>(threads, soft / perThreadBytes));
  } catch (...) {
    // An unreadable or odd cgroup file leaves the count to the affinity mask.
  }
  return std::max(threads, 1u);
}

}  // namespace st4
