// mellick [input [output]]: restores the input of the order-4 sort transform.
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "buffer.h"
#include "invert.h"

namespace {

enum Exit : int { exitOk = 0, exitNoHeader = 1, exitNoMemory = 2, exitIo = 3, exitDamaged = 4 };

// The forward program's framing: a header byte, then blocks of at most
// maxBlock bytes, each of minSortedBlock or more as its tail and payload, a
// shorter final block raw.
constexpr std::size_t tailLength = 4;
constexpr std::uint32_t minSortedBlock = 5;
constexpr int maxHeader = 21;

mellick::Buffer<std::uint8_t> inbuffer;
mellick::Buffer<std::uint8_t> outbuffer;
std::uint32_t bufsize = 0;
const char* inName = "stdin";
const char* outName = "stdout";

int failIo(const char* name, int error) {
  std::fprintf(stderr, "mellick: %s: %s\n", name, std::strerror(error));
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
      std::fprintf(stderr, "mellick: %s: output is the same file as the input\n", outName);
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
int finish(int status) {
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) return failIo(outName, errno);
  if (std::fclose(stdout) != 0) return failIo(outName, errno);
  return status;
}

// The blocks restored before the damage stay written.
int failDamaged() {
  std::fprintf(stderr, "mellick: %s: damaged stream\n", inName);
  return finish(exitDamaged);
}

// The header byte the forward program writes for a first block of n bytes.
int headerFor(std::uint32_t n) {
  int k = 0;
  while ((std::uint32_t{1} << k) < n) ++k;
  return k;
}

int run() {
  const int k = std::getc(stdin);
  if (k == EOF) {
    if (std::ferror(stdin)) return failIo(inName, errno);
    std::fputs("error reading input\n", stderr);
    return exitNoHeader;
  }
  // No block of the forward program needs more, and from 31 on the size
  // would not even fit the buffer length.
  if (k > maxHeader) return failDamaged();
  bufsize = std::uint32_t{1} << k;
  inbuffer = mellick::allocate<std::uint8_t>(bufsize);
  outbuffer = mellick::allocate<std::uint8_t>(bufsize);
  if (!inbuffer || !outbuffer) {
    std::fputs("error allocating buffer", stderr);
    return exitNoMemory;
  }
  int status = exitOk;
  std::uint32_t previous = 0;  // length of the block before, 0 at the first
  for (;;) {
    std::uint8_t tail[tailLength];
    const std::size_t t = std::fread(tail, 1, tailLength, stdin);
    const auto n = static_cast<std::uint32_t>(
        t == tailLength ? std::fread(inbuffer.get(), 1, bufsize, stdin) : 0);
    if (std::ferror(stdin)) return failIo(inName, errno);
    if (t == 0) return finish(status);
    // Only a full block is followed by another, and the first block's length
    // fixes the header byte.
    const std::uint32_t length = n != 0 ? n : static_cast<std::uint32_t>(t);
    if (previous != 0 ? previous != mellick::maxBlock : headerFor(length) != k) return failDamaged();
    // A stream that ends within a tail or right after it ends with a raw block
    // of those bytes, and a block that short is never sorted.
    if (n == 0) return put(tail, t) ? finish(status) : failIo(outName, errno);
    if (n < minSortedBlock) return failDamaged();

    std::fprintf(stderr, "Processing %ld bytes\n", static_cast<long>(n));
    if (previous == 0 && !mellick::reserveBlockBuffers(n)) {
      std::fputs("error allocating translation vector", stderr);
      return exitNoMemory;
    }
    const std::uint32_t ctx0 = std::uint32_t{tail[0]} | std::uint32_t{tail[1]} << 8 |
                               std::uint32_t{tail[2]} << 16 | std::uint32_t{tail[3]} << 24;
    const mellick::Result result =
        mellick::invertblock(inbuffer.get(), n, ctx0, outbuffer.get(), stderr);
    if (result == mellick::damaged) return failDamaged();
    if (!put(outbuffer.get(), n)) return failIo(outName, errno);
    // The block's bytes are out and the run goes on, but it cannot end as a success.
    if (result == mellick::notCyclic) {
      std::fputs("warning: contexts not cyclic!\n", stderr);
      status = exitDamaged;
    }
    previous = n;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::fprintf(stderr, "Performing inverse ST4 on %s to %s\n", argc > 1 ? argv[1] : "stdin",
               argc > 2 ? argv[2] : "stdout");
  if (const int status = bindStreams(argc, argv)) return status;
  return run();
}
