/* Preloaded into a program under test: closing a regular file open for
   writing closes it and then fails with EIO, as on a file system that reports
   a write error only at close. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

int close(int fd) {
  static int (*next)(int);
  if (!next) *(void**)&next = dlsym(RTLD_NEXT, "close");
  struct stat status;
  const int flags = fcntl(fd, F_GETFL);
  const int written = fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && flags >= 0 &&
                      (flags & O_ACCMODE) != O_RDONLY;
  const int closed = next(fd);
  if (closed == 0 && written) {
    errno = EIO;
    return -1;
  }
  return closed;
}
