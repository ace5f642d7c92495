// mellick [OPTION]... [input [output]]: restores the input of the order-4
// sort transform.
#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "cli.h"
#include "framing.h"
#include "pipeline.h"
#include "st4.h"
#include "threads.h"

namespace {

enum Exit : int { exitOk = 0, exitNoMemory = 2, exitIo = 3, exitDamaged = 4 };

const st4::Program program = {
    "mellick",
    "Usage: mellick [OPTION]... [INPUT [OUTPUT]]\n"
    "Restore to OUTPUT the input of the order-4 sort transform (ST4) stream INPUT.\n"
    "A missing INPUT is standard input, a missing OUTPUT standard output.\n"
    "\n"
    "  -T, --threads=N  restore N blocks at a time (default 1; 0: one per CPU\n"
    "                   this process may use); the output is the same for every N\n"
    "  -h, --help       show this help and exit\n"
    "  -V, --version    show the version and exit\n"
    "\n"
    "Exit status: 0 success, 2 out of memory, 3 input/output failure, 4 damaged\n"
    "stream, 5 usage error.\n"};

enum Verdict : int { sorted, raw, end, damaged, readFailed };

struct Inverse {
  st4::Input input;
  st4::Output output;
  int k = 0;                    // the header byte
  std::size_t capacity = 0;     // 2^k
  std::size_t previous = 0;     // the length of the block before, 0 at the first
  int status = exitOk;

  explicit Inverse(const char* outputPath) : output(outputPath) {}

  bool allocate(st4::Slot& s) {
    s.in = st4::allocate<std::uint8_t>(st4::tailLength + capacity);
    s.out = st4::allocate<std::uint8_t>(capacity);
    return s.in && s.out;
  }

  // A record is a tail and up to capacity bytes of payload; a stream that
  // ends within a tail or right after it ends with a raw block of those bytes.
  bool read(st4::Slot& s, const st4::Wake& wake) {
    const long got = st4::readFull(input.fd, s.in.get(), st4::tailLength + capacity, wake);
    if (got < 0) {
      s.verdict = readFailed;
      s.error = errno;
      return false;
    }
    const auto total = static_cast<std::size_t>(got);
    const std::size_t tail = std::min(total, st4::tailLength), payload = total - tail;
    const std::size_t length = payload != 0 ? payload : tail;
    s.size = length;
    if (total == 0) {
      // A header byte alone is no stream: torvane writes one only before a block.
      s.verdict = previous == 0 ? damaged : end;
      return false;
    }
    if (!st4::fitsFraming(k, previous, length)) {
      s.verdict = damaged;
      return false;
    }
    if (payload == 0) {
      s.verdict = raw;
      return false;
    }
    if (payload < st4::minSortedBlock) {
      s.verdict = damaged;
      return false;
    }
    s.verdict = sorted;
    s.work = true;
    previous = length;
    return true;
  }

  static void work(st4_decoder*& decoder, st4::Slot& s) {
    const auto n = static_cast<std::uint32_t>(s.size);
    if (!decoder) decoder = st4_decoder_create(n);
    if (!decoder) {
      s.result = ST4_ERROR_MEMORY;
      return;
    }
    const std::uint8_t* const tail = s.in.get();
    s.result = st4_decode_block(decoder, tail + st4::tailLength, tail, s.out.get(), n);
    s.contexts = st4_decoder_contexts(decoder);
  }

  static void release(st4_decoder* decoder) { st4_decoder_free(decoder); }

  // The blocks restored before the damage stay written.
  int failDamaged() {
    std::fprintf(stderr, "mellick: %s: damaged stream\n", input.name);
    if (const int error = output.close(false)) return failIo(output.name(), error);
    return exitDamaged;
  }

  int failIo(const char* name, int error) {
    output.keep();
    return st4::failIo(program, name, error, exitIo);
  }

  int put(const std::uint8_t* bytes, std::size_t n) {
    if (const int error = output.write(bytes, n)) return failIo(output.name(), error);
    return st4::keepGoing;
  }

  int write(st4::Slot& s) {
    switch (s.verdict) {
      case readFailed:
        return failIo(input.name, s.error);
      case damaged:
        return failDamaged();
      case end:
        return st4::keepGoing;
      case raw:
        return put(s.in.get(), s.size);
      default:
        break;
    }
    std::fprintf(stderr, "Processing %ld bytes\n", static_cast<long>(s.size));
    if (s.result == ST4_ERROR_MEMORY) {
      std::fputs("error allocating translation vector", stderr);
      output.keep();
      return exitNoMemory;
    }
    std::fprintf(stderr, "Sorting %ld contexts ... adding ... done\n",
                 static_cast<long>(s.contexts));
    if (s.result == ST4_ERROR_DAMAGED) return failDamaged();
    if (const int failed = put(s.out.get(), s.size); failed != st4::keepGoing) return failed;
    // The block's bytes are out and the run goes on, but it cannot end as a success.
    if (s.result == ST4_NOT_CYCLIC) {
      std::fputs("warning: contexts not cyclic!\n", stderr);
      status = exitDamaged;
    }
    return st4::keepGoing;
  }

  int finish() {
    if (const int error = output.close(true)) return failIo(output.name(), error);
    return status;
  }

  int noThreads() {
    std::fputs("error allocating buffer", stderr);
    return exitNoMemory;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (const int status = st4::guardStandardDescriptors(program, exitIo); status >= 0)
    return status;
  st4::Options options;
  if (const int status = st4::parseOptions(program, argc, argv, options); status >= 0)
    return status;
  std::fprintf(stderr, "Performing inverse ST4 on %s to %s\n",
               options.input ? options.input : "stdin", options.output ? options.output : "stdout");
  Inverse inverse(options.output);
  const int opened = st4::openFiles(program, options.input, inverse.input, inverse.output, exitIo);
  if (opened >= 0) return opened;

  std::uint8_t k = 0;
  const st4::Wake never;  // no other thread runs yet
  const long got = st4::readFull(inverse.input.fd, &k, 1, never);
  if (got < 0) return st4::failIo(program, inverse.input.name, errno, exitIo);
  // The empty stream is that of the empty input.
  if (got == 0) return inverse.finish();
  if (k > st4::maxHeader) return inverse.failDamaged();
  inverse.k = k;
  inverse.capacity = std::size_t{1} << k;
  const unsigned workers =
      options.threads
          ? options.threads
          : st4::autoThreads(st4_decoder_memory(static_cast<std::uint32_t>(inverse.capacity)) +
                             4 * inverse.capacity);
  st4::Pipeline<Inverse, st4_decoder> pipeline(inverse, workers);
  if (!pipeline.allocate()) {
    std::fputs("error allocating buffer", stderr);
    return exitNoMemory;
  }
  return pipeline.run();
}
