// torvane [OPTION]... [input [output]]: writes the order-4 sort transform of
// its input.
#include <cerrno>
#include <cstdio>

#include "cli.h"
#include "framing.h"
#include "pipeline.h"
#include "st4.h"
#include "threads.h"

namespace {

enum Exit : int { exitOk = 0, exitNoMemory = 1, exitIo = 3 };

const st4::Program program = {
    "torvane",
    "Usage: torvane [OPTION]... [INPUT [OUTPUT]]\n"
    "Write the order-4 sort transform (ST4) of INPUT to OUTPUT, in blocks of 2 MiB.\n"
    "A missing INPUT is standard input, a missing OUTPUT standard output.\n"
    "\n"
    "  -T, --threads=N  transform N blocks at a time (default 1; 0: one per CPU\n"
    "                   this process may use); the output is the same for every N\n"
    "  -h, --help       show this help and exit\n"
    "  -V, --version    show the version and exit\n"
    "\n"
    "Exit status: 0 success, 1 out of memory, 3 input/output failure, 5 usage error.\n"};

// A slot's block stands at offset lead, after room for the header byte and
// the tail, so that a record goes out in one write, and on a cache line, so
// that the input is read into it at full speed.
constexpr std::size_t lead = 64;
static_assert(lead >= 1 + st4::tailLength, "room for the header byte and the tail");

enum Verdict : int { sorted, raw, end, readFailed };

struct Forward {
  st4::Input input;
  st4::Output output;
  bool first = true;

  explicit Forward(const char* outputPath) : output(outputPath) {}

  bool allocate(st4::Slot& s) {
    s.in = st4::allocate<std::uint8_t>(lead + st4::blockSize);
    return s.in != nullptr;
  }

  bool read(st4::Slot& s, const st4::Wake& wake) {
    const long n = st4::readFull(input.fd, s.in.get() + lead, st4::blockSize, wake);
    s.size = n > 0 ? static_cast<std::size_t>(n) : 0;
    s.error = n < 0 ? errno : 0;
    s.verdict = n < 0 ? readFailed : n == 0 ? end : s.size < st4::minSortedBlock ? raw : sorted;
    s.work = s.verdict == sorted;
    // Only the end of the input makes a block short, and no later block may
    // be longer than the first, for which the workers' contexts are sized.
    return s.verdict == sorted && s.size == st4::blockSize;
  }

  static void work(st4_encoder*& encoder, st4::Slot& s) {
    const auto n = static_cast<std::uint32_t>(s.size);
    if (!encoder) encoder = st4_encoder_create(n);
    if (!encoder) {
      s.result = ST4_ERROR_MEMORY;
      return;
    }
    std::uint8_t* const block = s.in.get() + lead;
    st4_encode_block(encoder, block, block, n, block - st4::tailLength);
    s.result = ST4_OK;
  }

  static void release(st4_encoder* encoder) { st4_encoder_free(encoder); }

  int fail(int status) {
    output.discard();
    return status;
  }

  int failIo(const char* name, int error) { return fail(st4::failIo(program, name, error, exitIo)); }

  int write(st4::Slot& s) {
    if (s.verdict == readFailed) return failIo(input.name, s.error);
    if (s.verdict == end) return st4::keepGoing;
    std::fprintf(stderr, "Processing %d bytes\n", static_cast<int>(s.size));
    if (s.verdict == sorted && s.result == ST4_ERROR_MEMORY) return fail(exitNoMemory);
    // A sorted block goes out as tail and payload, a short one raw, and the
    // first one after the header byte.
    std::uint8_t* const block = s.in.get() + lead;
    std::uint8_t* from = s.verdict == sorted ? block - st4::tailLength : block;
    if (first) {
      *--from = st4::headerByte(s.size);
      first = false;
    }
    if (s.verdict == sorted) std::fputs("counting...adding...sort pass 1...pass 2...done\n", stderr);
    const std::size_t length = static_cast<std::size_t>(block + s.size - from);
    if (const int error = output.write(from, length)) return failIo(output.name(), error);
    return st4::keepGoing;
  }

  int finish() {
    if (const int error = output.close(true)) return failIo(output.name(), error);
    return exitOk;
  }

  int noThreads() { return fail(exitNoMemory); }
};

}  // namespace

int main(int argc, char** argv) {
  if (const int status = st4::guardStandardDescriptors(program, exitIo); status >= 0)
    return status;
  st4::Options options;
  if (const int status = st4::parseOptions(program, argc, argv, options); status >= 0)
    return status;
  const unsigned workers =
      options.threads ? options.threads
                      : st4::autoThreads(st4_encoder_memory(st4::blockSize) + 2 * st4::blockSize);
  Forward forward(options.output);
  st4::Pipeline<Forward, st4_encoder> pipeline(forward, workers);
  if (!pipeline.allocate()) return exitNoMemory;  // nothing written anywhere yet
  std::fprintf(stderr, "Performing ST4 on %s to %s\n", options.input ? options.input : "stdin",
               options.output ? options.output : "stdout");
  const int opened = st4::openFiles(program, options.input, forward.input, forward.output, exitIo);
  if (opened >= 0) return opened;
  return pipeline.run();
}
