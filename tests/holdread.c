/* Preloaded into a program under test: a pread at the offset that
   HOLD_READ_AT names never returns, as on a disk that stalls on one place, so
   that the blocks after it are read, transformed and written while that one
   is not. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

static int held(off_t at) {
  const char* const hold = getenv("HOLD_READ_AT");
  return hold && at == (off_t)strtoll(hold, NULL, 10);
}

ssize_t pread(int fd, void* buffer, size_t n, off_t at) {
  static ssize_t (*next)(int, void*, size_t, off_t);
  if (!next) *(void**)&next = dlsym(RTLD_NEXT, "pread");
  if (held(at))
    for (;;) pause();
  return next(fd, buffer, n, at);
}

ssize_t pread64(int fd, void* buffer, size_t n, off_t at) {
  static ssize_t (*next)(int, void*, size_t, off_t);
  if (!next) *(void**)&next = dlsym(RTLD_NEXT, "pread64");
  if (held(at))
    for (;;) pause();
  return next(fd, buffer, n, at);
}
