// The --progress display: one line on standard error for the whole run,
// redrawn in place on a terminal and printed every few seconds elsewhere,
// then a summary. Fed from the block callbacks, so it shows the same at
// every thread count.
#pragma once

#include <chrono>
#include <cstdint>

#include "st4.h"

namespace cli {

class Progress {
 public:
  // total: the input's length when it is known (a regular file), else 0.
  // encoding: the input is data and the output a stream (torvane); else
  // the other way round.
  Progress(const char* program, std::uint64_t total, bool encoding);

  // Counts a block that is about to go out.
  void add(const st4_block_info& block);

  // Clears a line drawn in place, so that a message can follow on a line of
  // its own; the next add draws it again.
  void interrupt();

  // Ends the line and prints the summary: bytes in and out, time, speed.
  void finish();

 private:
  void draw(bool last);

  const char* program_;
  std::uint64_t total_, in_ = 0, out_ = 0;
  bool encoding_, terminal_, drawn_ = false;
  std::chrono::steady_clock::time_point start_, shown_;
};

}  // namespace cli
