// The loop both programs run over a library stream: read the input in
// pieces, code each, write what comes back.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "cli.h"
#include "st4.h"

namespace st4 {

struct FreeStream {
  void operator()(st4_stream* stream) const { st4_stream_free(stream); }
};
using Stream = std::unique_ptr<st4_stream, FreeStream>;

struct FreeBytes {
  void operator()(std::uint8_t* p) const { std::free(p); }
};

// The program's own memory for a run: the piece it reads into and room for
// a whole record of output, so that a block goes out in one write.
struct Pieces {
  std::unique_ptr<std::uint8_t[], FreeBytes> in, out;
  static constexpr std::size_t inSize = ST4_BLOCK_SIZE;
  static constexpr std::size_t outSize = 1 + ST4_TAIL_SIZE + ST4_BLOCK_SIZE;

  // False when memory runs out.
  bool allocate();
};

// How a run ended: the stream's last result (ST4_DONE, ST4_NOT_CYCLIC or an
// error), or an input/output failure, errno error on the file named name.
struct Ending {
  int result = ST4_OK;
  int error = 0;
  const char* name = nullptr;
};

// Codes the whole input through stream to output. The blocks before a read
// failure go out first; a write failure ends the run at once.
Ending pump(st4_stream* stream, const Input& input, Output& output, Pieces& pieces);

}  // namespace st4
