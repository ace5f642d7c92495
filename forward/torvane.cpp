// torvane [input [output]]: writes the order-4 sort transform of its input.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "blocksort.h"

namespace {

enum Exit : int { exitOk = 0, exitNoMemory = 1, exitIo = 3 };

torvane::Buffer<std::uint8_t> inoutbuffer;
const char* inName = "stdin";
const char* outName = "stdout";

int failIo(const char* name, int error) {
  std::fprintf(stderr, "torvane: %s: %s\n", name, std::strerror(error));
  return exitIo;
}

bool sameRegularFile(const struct stat& a, const struct stat& b) {
  return S_ISREG(a.st_mode) && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Opens the named streams. The input is opened and checked first, so that a
// bad input or an output naming the input never truncates anything.
int bindStreams(int argc, char** argv) {
  struct stat input {};
  if (argc > 1) {
    inName = argv[1];
    if (!std::freopen(inName, "rb", stdin)) return failIo(inName, errno);
  }
  if (fstat(fileno(stdin), &input) != 0) return failIo(inName, errno);
  if (S_ISDIR(input.st_mode)) return failIo(inName, EISDIR);
  if (argc > 2) {
    outName = argv[2];
    struct stat output {};
    if (stat(outName, &output) == 0 && sameRegularFile(input, output)) {
      std::fprintf(stderr, "torvane: %s: output is the same file as the input\n", outName);
      return exitIo;
    }
    if (!std::freopen(outName, "wb", stdout)) return failIo(outName, errno);
  }
  return exitOk;
}

bool put(const std::uint8_t* bytes, std::size_t n) {
  return std::fwrite(bytes, 1, n, stdout) == n;
}

// Flushing and closing is where a full disk or a closed stdout shows.
int finish() {
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) return failIo(outName, errno);
  if (std::fclose(stdout) != 0) return failIo(outName, errno);
  return exitOk;
}

int run() {
  bool first = true;
  for (;;) {
    const std::size_t n = std::fread(inoutbuffer.get(), 1, torvane::blockSize, stdin);
    if (std::ferror(stdin)) return failIo(inName, errno);
    if (n == 0) return finish();
    std::fprintf(stderr, "Processing %d bytes\n", static_cast<int>(n));
    if (first) {
      if (!torvane::reserveSortBuffers(n)) return exitNoMemory;
      const std::uint8_t k = torvane::headerByte(n);
      if (!put(&k, 1)) return failIo(outName, errno);
      first = false;
    }
    std::uint8_t* const block = inoutbuffer.get();
    // A short block can only be the last: it goes out raw and ends the run.
    if (n < torvane::minSortedBlock) return put(block, n) ? finish() : failIo(outName, errno);
    // The tail goes out before the sort, which overwrites the block.
    if (!put(block + n - torvane::tailLength, torvane::tailLength)) return failIo(outName, errno);
    torvane::transformblock(block, n, stderr);
    if (!put(block, n)) return failIo(outName, errno);
    // Only the end of the input makes a block short, and no later block may
    // be longer than the first, for which the sort buffers were sized.
    if (n < torvane::blockSize) return finish();
  }
}

}  // namespace

int main(int argc, char** argv) {
  inoutbuffer = torvane::allocate<std::uint8_t>(torvane::blockSize);
  if (!inoutbuffer) return exitNoMemory;  // nothing written anywhere yet
  std::fprintf(stderr, "Performing ST4 on %s to %s\n", argc > 1 ? argv[1] : "stdin",
               argc > 2 ? argv[2] : "stdout");
  if (const int status = bindStreams(argc, argv)) return status;
  return run();
}
