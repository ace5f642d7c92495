// torvane [OPTION]... [input [output]]: writes the order-4 sort transform of
// its input.
#include <unistd.h>

#include <cstdio>

#include <memory>

#include "cli.h"
#include "drive.h"
#include "progress.h"
#include "st4.h"

namespace {

enum Exit : int { exitOk = 0, exitNoMemory = 1, exitIo = 3 };

const cli::Program program = {
    "torvane",
    "Usage: torvane [OPTION]... [INPUT [OUTPUT]]\n"
    "Write the order-4 sort transform (ST4) of INPUT to OUTPUT, in blocks of 2 MiB.\n"
    "A missing INPUT is standard input, a missing OUTPUT standard output.\n"
    "\n"
    "  -T, --threads=N  transform N blocks at a time (default 1; 0: one per CPU\n"
    "                   this process may use); the output is the same for every N\n"
    "  -q, --quiet      print no progress messages, only errors\n"
    "  -C, --check      write the checked form: a magic, a checksum of each block\n"
    "                   and an end record, which mellick verifies\n"
    "      --progress   show one line of progress for the run in place of the lines\n"
    "                   for each block, and a summary at the end\n"
    "  -f, --force      write the stream to standard output even if it is a terminal\n"
    "  -h, --help       show this help and exit\n"
    "  -V, --version    show the version and exit\n"
    "\n"
    "Options may come anywhere before '--', short ones may be grouped (-qT2), and\n"
    "long ones may be shortened to any prefix that names only one.\n"
    "\n"
    "Exit status: 0 success, 1 out of memory, 3 input/output failure, 5 usage error.\n",
    true, true};

// The stream's records: the header byte goes with the first, then each is
// a tail and a block's payload, the last maybe shorter or raw.
cli::Records records(std::uint64_t size) {
  constexpr std::uint64_t record = ST4_TAIL_SIZE + ST4_BLOCK_SIZE;
  const std::uint64_t full = size / ST4_BLOCK_SIZE, last = size % ST4_BLOCK_SIZE;
  const std::uint64_t lastRecord = last >= ST4_MIN_BLOCK ? last + ST4_TAIL_SIZE : last;
  return {1 + record, record, size == 0 ? 0 : 1 + full * record + lastRecord};
}

// What each block reports through: the block lines, the progress line, or
// nothing when quiet.
struct Messages {
  bool quiet = false;
  std::unique_ptr<cli::Progress> progress;
};

// Each block's messages, just before its record goes out.
void report(const st4_block_info* block, void* opaque) {
  Messages& m = *static_cast<Messages*>(opaque);
  if (m.quiet) return;
  if (m.progress) return m.progress->add(*block);
  std::fprintf(stderr, "Processing %d bytes\n", static_cast<int>(block->size));
  if (block->sorted && block->result == ST4_OK)
    std::fputs("counting...adding...sort pass 1...pass 2...done\n", stderr);
}

// A failed run leaves no output: an incomplete stream could restore, with
// no error, to another input.
int fail(cli::Output& output, int status) {
  output.discard();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (const int status = cli::guardStandardDescriptors(program, exitIo); status >= 0)
    return status;
  cli::Options options;
  if (const int status = cli::parseOptions(program, argc, argv, options); status >= 0)
    return status;
  // Binary on a terminal helps no one and can upset it; refused before
  // anything is read, as compressors do.
  if (!options.output && !options.force && isatty(1)) {
    std::fputs("torvane: stdout: is a terminal; redirect the output or use -f\n", stderr);
    return cli::exitUsage;
  }
  // The run's own memory comes first: without it, nothing is written anywhere.
  cli::Pieces pieces;
  if (!pieces.allocate()) return exitNoMemory;
  const cli::Stream stream(st4_encode_stream_create(static_cast<int>(options.threads)));
  if (!stream) return exitNoMemory;
  if (options.check) st4_stream_set_parameter(stream.get(), ST4_PARAMETER_CHECKED, 1);
  if (!options.quiet)
    std::fprintf(stderr, "Performing ST4 on %s to %s\n", options.input ? options.input : "stdin",
                 options.output ? options.output : "stdout");
  cli::Input input;
  cli::Output output(options.output);
  if (const int opened = cli::openFiles(program, options.input, input, output, exitIo);
      opened >= 0)
    return opened;
  Messages messages;
  messages.quiet = options.quiet;
  if (options.progress && !options.quiet)
    messages.progress = std::make_unique<cli::Progress>("torvane", cli::knownSize(input), true);
  const cli::Ending e = cli::code(stream.get(), input, output, pieces, records, report, &messages);
  if (messages.progress) {
    if (e.error || e.result < 0) messages.progress->interrupt();
    else messages.progress->finish();
  }
  if (e.error) return fail(output, cli::failRun(program, e, exitIo));
  if (e.result == ST4_ERROR_MEMORY) return fail(output, exitNoMemory);
  if (e.result < 0) {
    std::fprintf(stderr, "torvane: %s: %s\n", input.name, st4_strerror(e.result));
    return fail(output, exitIo);
  }
  if (const int error = output.close(true))
    return fail(output, cli::failIo(program, output.name(), error, exitIo));
  return exitOk;
}
