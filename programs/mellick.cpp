// mellick [OPTION]... [input [output]]: restores the input of the order-4
// sort transform.
#include <cinttypes>
#include <cstdio>

#include <memory>

#include "cli.h"
#include "drive.h"
#include "progress.h"
#include "st4.h"

namespace {

enum Exit : int { exitOk = 0, exitNoMemory = 2, exitIo = 3, exitDamaged = 4 };

const cli::Program program = {
    "mellick",
    "Usage: mellick [OPTION]... [INPUT [OUTPUT]]\n"
    "Restore to OUTPUT the input of the order-4 sort transform (ST4) stream INPUT.\n"
    "A missing INPUT is standard input, a missing OUTPUT standard output.\n"
    "\n"
    "  -T, --threads=N  restore N blocks at a time (default 1; 0: one per CPU\n"
    "                   this process may use); the output is the same for every N\n"
    "  -q, --quiet      print no progress messages, only errors and warnings\n"
    "      --progress   show one line of progress for the run in place of the lines\n"
    "                   for each block, and a summary at the end\n"
    "  -h, --help       show this help and exit\n"
    "  -V, --version    show the version and exit\n"
    "\n"
    "Options may come anywhere before '--', short ones may be grouped (-qT2), and\n"
    "long ones may be shortened to any prefix that names only one.\n"
    "\n"
    "Exit status: 0 success, 2 out of memory, 3 input/output failure, 4 damaged\n"
    "stream, 5 usage error.\n",
    false};

// What the block messages have said so far.
struct Messages {
  bool quiet = false;     // errors and warnings only
  bool warning = false;   // the block last reported came back not cyclic
  bool noContext = false;  // a block was reported for want of memory
  std::unique_ptr<cli::Progress> progress;  // in place of the block lines
  std::uint64_t mismatch = 0;  // the number of the block whose checksum failed
};

// The stream's failures that are damage, each said in the library's words.
bool isDamage(int result) {
  return result == ST4_ERROR_DAMAGED || result == ST4_ERROR_CHECKSUM ||
         result == ST4_ERROR_TRUNCATED || result == ST4_ERROR_FORMAT ||
         result == ST4_ERROR_TRAILING;
}

// The warning follows the block's bytes: it is printed once they are out,
// at the next block or at the end of the run.
void warn(Messages& m) {
  if (!m.warning) return;
  if (m.progress) m.progress->interrupt();
  std::fputs("warning: contexts not cyclic!\n", stderr);
  m.warning = false;
}

void report(const st4_block_info* block, void* opaque) {
  Messages& m = *static_cast<Messages*>(opaque);
  warn(m);
  if (block->result == ST4_ERROR_CHECKSUM) m.mismatch = block->index;
  if (m.progress && block->result != ST4_ERROR_MEMORY) {
    m.progress->add(*block);
    m.warning = block->result == ST4_NOT_CYCLIC;
    return;
  }
  if (!block->sorted) return;
  if (!m.quiet && !m.progress)
    std::fprintf(stderr, "Processing %ld bytes\n", static_cast<long>(block->size));
  if (block->result == ST4_ERROR_MEMORY) {
    if (m.progress) m.progress->interrupt();
    std::fputs("error allocating translation vector", stderr);
    m.noContext = true;
    return;
  }
  if (!m.quiet)
    std::fprintf(stderr, "Sorting %ld contexts ... adding ... done\n",
                 static_cast<long>(block->contexts));
  m.warning = block->result == ST4_NOT_CYCLIC;
}

// The restored blocks, from the stream's length: after the header byte,
// records of a tail and a block's payload, the last maybe shorter, or raw
// when it holds no more than a tail.
cli::Records records(std::uint64_t size) {
  constexpr std::uint64_t record = ST4_TAIL_SIZE + ST4_BLOCK_SIZE;
  if (size <= 1) return {ST4_BLOCK_SIZE, ST4_BLOCK_SIZE, 0};
  const std::uint64_t full = (size - 1) / record, last = (size - 1) % record;
  const std::uint64_t lastBlock = last > ST4_TAIL_SIZE ? last - ST4_TAIL_SIZE : last;
  return {ST4_BLOCK_SIZE, ST4_BLOCK_SIZE, full * ST4_BLOCK_SIZE + lastBlock};
}

int noMemory() {
  std::fputs("error allocating buffer", stderr);
  return exitNoMemory;
}

}  // namespace

int main(int argc, char** argv) {
  if (const int status = cli::guardStandardDescriptors(program, exitIo); status >= 0)
    return status;
  cli::Options options;
  if (const int status = cli::parseOptions(program, argc, argv, options); status >= 0)
    return status;
  if (!options.quiet)
    std::fprintf(stderr, "Performing inverse ST4 on %s to %s\n",
                 options.input ? options.input : "stdin",
                 options.output ? options.output : "stdout");
  cli::Input input;
  cli::Output output(options.output);
  if (const int opened = cli::openFiles(program, options.input, input, output, exitIo);
      opened >= 0)
    return opened;
  cli::Pieces pieces;
  if (!pieces.allocate()) return noMemory();
  const cli::Stream stream(st4_decode_stream_create(static_cast<int>(options.threads)));
  if (!stream) return noMemory();
  st4_stream_set_parameter(stream.get(), ST4_PARAMETER_TELL_FORMAT, 1);
  Messages messages;
  messages.quiet = options.quiet;
  if (options.progress && !options.quiet)
    messages.progress = std::make_unique<cli::Progress>("mellick", cli::knownSize(input), false);
  // What was restored before a failure stays written.
  const cli::Ending e = cli::code(stream.get(), input, output, pieces, records, report, &messages);
  warn(messages);
  if (messages.progress) {
    if (e.error || e.result < 0) messages.progress->interrupt();
    else messages.progress->finish();
  }
  if (e.error) {
    output.keep();
    return cli::failRun(program, e, exitIo);
  }
  if (e.result == ST4_ERROR_MEMORY) {
    output.keep();
    return messages.noContext ? exitNoMemory : noMemory();
  }
  if (isDamage(e.result)) {
    if (e.result == ST4_ERROR_CHECKSUM)
      std::fprintf(stderr, "mellick: %s: block %" PRIu64 ": %s\n", input.name, messages.mismatch,
                   st4_strerror(e.result));
    else
      std::fprintf(stderr, "mellick: %s: %s\n", input.name, st4_strerror(e.result));
    if (const int error = output.close(false)) return cli::failIo(program, output.name(), error, exitIo);
    return exitDamaged;
  }
  if (e.result < 0) {
    std::fprintf(stderr, "mellick: %s: %s\n", input.name, st4_strerror(e.result));
    output.keep();
    return exitIo;
  }
  if (const int error = output.close(true)) {
    output.keep();
    return cli::failIo(program, output.name(), error, exitIo);
  }
  // Every block is out, but one that was not cyclic was damaged.
  return e.result == ST4_NOT_CYCLIC ? exitDamaged : exitOk;
}
