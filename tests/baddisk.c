/* Preloaded into a program under test: a disk that misbehaves where the
   environment says. A pread at the offset HOLD_READ_AT never returns, as on
   a disk that stalls on one place, so that the blocks after it are read,
   transformed and written while that one is not; it first creates the file
   HELD_MARK names, if any, to say that it waits. One at FAIL_READ_AT fails
   with EIO; and with NO_FALLOCATE set, fallocate fails with EOPNOTSUPP, as
   on a file system that cannot reserve room. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

static int named(const char* name, off_t at) {
  const char* const value = getenv(name);
  return value && at == (off_t)strtoll(value, NULL, 10);
}

/* 0 to read, or -1 with errno set. */
static int misread(off_t at) {
  if (named("HOLD_READ_AT", at)) {
    const char* const mark = getenv("HELD_MARK");
    if (mark) close(open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    for (;;) pause();
  }
  if (!named("FAIL_READ_AT", at)) return 0;
  errno = EIO;
  return -1;
}

ssize_t pread(int fd, void* buffer, size_t n, off_t at) {
  static ssize_t (*next)(int, void*, size_t, off_t);
  if (!next) *(void**)&next = dlsym(RTLD_NEXT, "pread");
  return misread(at) ? -1 : next(fd, buffer, n, at);
}

ssize_t pread64(int fd, void* buffer, size_t n, off_t at) {
  static ssize_t (*next)(int, void*, size_t, off_t);
  if (!next) *(void**)&next = dlsym(RTLD_NEXT, "pread64");
  return misread(at) ? -1 : next(fd, buffer, n, at);
}

static int refused(void) {
  if (!getenv("NO_FALLOCATE")) return 0;
  errno = EOPNOTSUPP;
  return 1;
}

int fallocate(int fd, int mode, off_t at, off_t n) {
  static int (*next)(int, int, off_t, off_t);
  if (!next) *(void**)&next = dlsym(RTLD_NEXT, "fallocate");
  return refused() ? -1 : next(fd, mode, at, n);
}

int fallocate64(int fd, int mode, off_t at, off_t n) {
  static int (*next)(int, int, off_t, off_t);
  if (!next) *(void**)&next = dlsym(RTLD_NEXT, "fallocate64");
  return refused() ? -1 : next(fd, mode, at, n);
}
