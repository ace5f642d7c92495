#include "progress.h"

#include <unistd.h>

#include <cstdio>

namespace cli {
namespace {

using Clock = std::chrono::steady_clock;

// A terminal is redrawn at most this often, so that fast runs do not spend
// their time on it; elsewhere a line goes out this often.
constexpr auto redraw = std::chrono::milliseconds(200);
constexpr auto lineEvery = std::chrono::seconds(5);

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Bytes as a short text in binary units, "312.4 MiB".
void size(char (&text)[32], std::uint64_t bytes) {
  static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB", "PiB"};
  double value = static_cast<double>(bytes);
  unsigned unit = 0;
  while (value >= 1024 && unit + 1 < sizeof units / sizeof *units) {
    value /= 1024;
    ++unit;
  }
  if (unit == 0) std::snprintf(text, sizeof text, "%llu B", static_cast<unsigned long long>(bytes));
  else std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
}

// A duration as h:mm:ss or m:ss.
void clock(char (&text)[32], double s) {
  const auto total = static_cast<unsigned long long>(s + 0.5);
  const unsigned long long h = total / 3600, m = total / 60 % 60, sec = total % 60;
  if (h > 0) std::snprintf(text, sizeof text, "%llu:%02llu:%02llu", h, m, sec);
  else std::snprintf(text, sizeof text, "%llu:%02llu", m, sec);
}

}  // namespace

Progress::Progress(const char* program, std::uint64_t total, bool encoding)
    : program_(program),
      total_(total),
      encoding_(encoding),
      terminal_(isatty(2) == 1),
      start_(Clock::now()),
      shown_(start_) {}

void Progress::add(const st4_block_info& block) {
  // A record: the header byte before the first, a tail before a sorted
  // block's payload.
  const std::uint64_t record = (block.index == 0 ? 1 : 0) + (block.sorted ? ST4_TAIL_SIZE : 0) +
                               std::uint64_t{block.size};
  in_ += encoding_ ? block.size : record;
  out_ += encoding_ ? record : block.size;
  const Clock::time_point now = Clock::now();
  if (now - shown_ >= (terminal_ ? redraw : lineEvery) || (terminal_ && !drawn_)) {
    shown_ = now;
    draw(false);
  }
}

void Progress::draw(bool last) {
  const double elapsed = seconds(Clock::now() - start_);
  const double speed = elapsed > 0 ? static_cast<double>(in_) / elapsed / 1e6 : 0;
  char done[32], line[160];
  size(done, in_);
  if (total_ > 0) {
    char all[32], left[32];
    size(all, total_);
    const double part = static_cast<double>(in_) / static_cast<double>(total_);
    clock(left, part > 0 ? elapsed / part - elapsed : 0);
    std::snprintf(line, sizeof line, "%s: %3.0f%%  %s of %s  %.1f MB/s  %s left", program_,
                  part * 100, done, all, speed, last ? "0:00" : left);
  } else {
    std::snprintf(line, sizeof line, "%s: %s  %.1f MB/s", program_, done, speed);
  }
  // On a terminal the line is redrawn over itself, its rest cleared.
  if (terminal_) std::fprintf(stderr, "\r%s\033[K", line);
  else std::fprintf(stderr, "%s\n", line);
  std::fflush(stderr);
  drawn_ = true;
}

void Progress::interrupt() {
  if (terminal_ && drawn_) std::fputs("\r\033[K", stderr);
  drawn_ = false;
}

void Progress::finish() {
  if (terminal_) {
    draw(true);
    std::fputc('\n', stderr);
  }
  const double elapsed = seconds(Clock::now() - start_);
  char in[32], out[32], took[32];
  size(in, in_);
  size(out, out_);
  std::snprintf(took, sizeof took, "%.2f s", elapsed);
  std::fprintf(stderr, "%s: %s in, %s out, %s, %.1f MB/s\n", program_, in, out, took,
               elapsed > 0 ? static_cast<double>(in_) / elapsed / 1e6 : 0.0);
  drawn_ = false;
}

}  // namespace cli
