/* Preloaded into a program under test: a disk that misbehaves where the
   environment says. A pread at the offset HOLD_READ_AT waits, as on a disk
   that stalls on one place, so that the blocks after it are read,
   transformed and written while that one is not: it first creates the file
   HELD_MARK names, if any, to say that it waits, and then waits until the
   file RELEASE_MARK names exists, or for ever without one. One at
   FAIL_READ_AT then fails with EIO; and with NO_FALLOCATE set, fallocate fails with EOPNOTSUPP and
   fstatvfs finds no room free, as on a file system that cannot reserve room
   and is nearly full. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

static int named(const char* name, off_t at) {
  const char* const value = getenv(name);
  return value && at == (off_t)strtoll(value, NULL, 10);
}

/* 0 to read, or -1 with errno set. */
static int misread(off_t at) {
  if (named("HOLD_READ_AT", at)) {
    const char* const mark = getenv("HELD_MARK");
    const char* const release = getenv("RELEASE_MARK");
    if (mark) close(open(mark, O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    if (!release)
      for (;;) pause();
    const struct timespec moment = {0, 1000000};
    while (access(release, F_OK) != 0) nanosleep(&moment, NULL);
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

int fstatvfs(int fd, struct statvfs* status) {
  static int (*next)(int, struct statvfs*);
  if (!next) *(void**)&next = dlsym(RTLD_NEXT, "fstatvfs");
  const int found = next(fd, status);
  if (found == 0 && getenv("NO_FALLOCATE")) status->f_bavail = status->f_bfree = 0;
  return found;
}

int fstatvfs64(int fd, struct statvfs64* status) {
  static int (*next)(int, struct statvfs64*);
  if (!next) *(void**)&next = dlsym(RTLD_NEXT, "fstatvfs64");
  const int found = next(fd, status);
  if (found == 0 && getenv("NO_FALLOCATE")) status->f_bavail = status->f_bfree = 0;
  return found;
}
