// The loop both programs run over a library stream: read the input in
// pieces, code each, write what comes back.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "cli.h"
#include "st4.h"

namespace cli {

struct FreeStream {
  void operator()(st4_stream* stream) const { st4_stream_free(stream); }
};
using Stream = std::unique_ptr<st4_stream, FreeStream>;

struct FreeBytes {
  void operator()(std::uint8_t* p) const { std::free(p); }
};

// The program's own memory for a run: the pieces its input comes in through
// and those its output goes out through. Pieces of half a megabyte keep the
// hand-overs between the threads few; four of each let the reader and the
// writer run a whole block ahead and behind.
struct Pieces {
  static constexpr std::size_t pieceSize = std::size_t{512} << 10;
  static constexpr std::size_t inCount = 4, outCount = 4;
  std::unique_ptr<std::uint8_t[], FreeBytes> in, out;

  // False when memory runs out.
  bool allocate();
};

// How a run ended: the stream's last result (ST4_DONE, ST4_NOT_CYCLIC or an
// error), or an input/output failure, errno error on the file named name, or
// the reason given in its place.
struct Ending {
  int result = ST4_OK;
  int error = 0;
  const char* name = nullptr;
  const char* reason = nullptr;
};

// Prints "prog: name: reason" for an ending with an error and returns status.
int failRun(const Program& program, const Ending& e, int status);

// Codes the whole input through stream to output, reporting each block
// through report(block, opaque) once every byte before it is written. The
// blocks before a read failure go out first; a write failure ends the run
// at once. Once it returns, nothing more is written.
Ending pump(st4_stream* stream, const Input& input, Output& output, Pieces& pieces,
            st4_block_callback report, void* opaque);

// Where the output of an input of a given length can be cut and still hold
// whole records: at 0, at first, then every record bytes, and at total, its
// length.
struct Records {
  std::uint64_t first, record, total;
};
using Layout = Records (*)(std::uint64_t inputSize);

// As pump, with the same output, reports and ending. When the input is a
// regular file of a block or more and the output a regular file that nothing
// follows (not appended to, and standard error elsewhere), the stream's
// workers read and write their own blocks in place, from the input's offset
// and the output's, and the pieces go unused. Otherwise it pumps. An input
// whose length changes meanwhile ends the run with a failure.
//
// In place, what stands in the output whenever the run ends is what pump
// would leave: a signal that ends it cuts the output back to the whole
// records, as layout gives them, before the first not yet written; and a full
// device refuses the same byte for every thread count, as it would in order.
// A named output that exists is written over rather than truncated at the
// open, and cut to its length when the run ends: until then, past the bytes
// written, it may hold bytes of the file before.
Ending code(st4_stream* stream, const Input& input, Output& output, Pieces& pieces,
            Layout layout, st4_block_callback report, void* opaque);

}  // namespace cli
