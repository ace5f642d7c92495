#include "drive.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

namespace cli {
namespace {

// Whether a read of fd would not wait, waiting up to milliseconds for it; an
// end or an error counts as ready.
bool readable(int fd, int milliseconds) {
  pollfd p = {fd, POLLIN, 0};
  return poll(&p, 1, milliseconds) != 0;
}

// How long the input may stay silent before the blocks done meanwhile go
// out: a producer that keeps up refills a pipe within it.
constexpr int idleMilliseconds = 10;

long readSome(int fd, std::uint8_t* buffer, std::size_t n) {
  for (;;) {
    const ssize_t r = ::read(fd, buffer, n);
    if (r >= 0 || errno != EINTR) return static_cast<long>(r);
  }
}

// Starts thread on run with the signals held that are sent to the process
// as a whole, so that they reach the main thread, which opens the output
// with them held; false when no thread can be had. SIGPIPE and SIGXFSZ go
// to the thread whose write raised them, and stay as they were unless
// all is set.
template <typename Run>
bool startHolding(std::thread& thread, Run run, bool all) {
  sigset_t held, before;
  sigemptyset(&held);
  if (all) sigfillset(&held);
  addProcessSignals(held);
  pthread_sigmask(SIG_BLOCK, &held, &before);
  bool started = true;
  try {
    thread = std::thread(run);
  } catch (...) {
    started = false;
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return started;
}

// A piece of the input: its bytes, 0 at the end, or -1 after a failure.
struct Piece {
  const std::uint8_t* data = nullptr;
  long size = 0;
  int error = 0;
};

// The input, read ahead through a ring of pieces by a thread of its own, so
// that the reads overlap the library's copies and the writes; by the calling
// thread where no thread, or no pipe to stop one blocked in a read, can be
// had.
class Reader {
 public:
  Reader(int fd, std::uint8_t* ring) : fd_(fd), ring_(ring) {
    if (pipe2(wake_, O_CLOEXEC) != 0) return;
    if (!startHolding(thread_, [this] { readAll(); }, true)) {
      for (int& end : wake_) ::close(end);
      wake_[0] = wake_[1] = -1;
    }
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // A reader still waiting for input is woken, whatever the input does.
  ~Reader() {
    if (!thread_.joinable()) return;
    {
      const std::lock_guard<std::mutex> held(lock_);
      stop_ = true;
    }
    changed_.notify_all();
    const std::uint8_t byte = 0;
    (void)!::write(wake_[1], &byte, 1);
    thread_.join();
    for (const int end : wake_) ::close(end);
  }

  // The next piece, which stays valid until the next call, waiting up to
  // milliseconds for it (-1: for as long as it takes); false when it did
  // not come in time.
  bool next(int milliseconds, Piece& piece) {
    if (!thread_.joinable()) {
      if (!readable(fd_, milliseconds)) return false;
      piece.data = ring_;
      piece.size = readSome(fd_, ring_, Pieces::pieceSize);
      piece.error = piece.size < 0 ? errno : 0;
      return true;
    }
    std::unique_lock<std::mutex> held(lock_);
    if (given_) ++taken_;  // the piece given before is free again
    given_ = false;
    changed_.notify_all();
    const auto ready = [&] { return taken_ < filled_; };
    if (milliseconds < 0) {
      changed_.wait(held, ready);
    } else if (!changed_.wait_for(held, std::chrono::milliseconds(milliseconds), ready)) {
      return false;
    }
    const std::size_t at = taken_ % Pieces::inCount;
    piece = {ring_ + at * Pieces::pieceSize, sizes_[at], errors_[at]};
    given_ = true;
    return true;
  }

 private:
  // Reads until the end, a failure or a stop.
  void readAll() {
    for (std::size_t seq = 0;; ++seq) {
      {
        std::unique_lock<std::mutex> held(lock_);
        changed_.wait(held, [&] { return stop_ || seq - taken_ < Pieces::inCount - 1; });
        if (stop_) return;
      }
      const std::size_t at = seq % Pieces::inCount;
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      while (poll(fds, 2, -1) < 0 && errno == EINTR) {
      }
      if (fds[1].revents) return;
      const long n = readSome(fd_, ring_ + at * Pieces::pieceSize, Pieces::pieceSize);
      {
        const std::lock_guard<std::mutex> held(lock_);
        sizes_[at] = n;
        errors_[at] = n < 0 ? errno : 0;
        ++filled_;
      }
      changed_.notify_all();
      if (n <= 0) return;
    }
  }

  const int fd_;
  std::uint8_t* const ring_;
  int wake_[2] = {-1, -1};
  long sizes_[Pieces::inCount] = {};
  int errors_[Pieces::inCount] = {};
  std::mutex lock_;
  std::condition_variable changed_;
  std::size_t filled_ = 0, taken_ = 0;
  bool given_ = false;
  bool stop_ = false;
  std::thread thread_;
};

// The output, written in order through a ring of pieces by a thread of its
// own, so that the writes overlap the reading and the library's copies; by
// the calling thread where no thread can be had. The output is opened by
// the calling thread, with the first bytes, so that the signals that end a
// run always find it noted.
class Writer {
 public:
  Writer(Output& output, std::uint8_t* ring) : output_(output), ring_(ring) {}
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  ~Writer() { finish(); }

  // The piece to fill next, once the thread has written what it held.
  std::uint8_t* room() {
    std::unique_lock<std::mutex> held(lock_);
    changed_.wait(held, [&] { return queued_ - written_ < Pieces::outCount; });
    return ring_ + queued_ % Pieces::outCount * Pieces::pieceSize;
  }

  // Queues the first n bytes of the piece room() gave; the first failure so
  // far, or 0.
  int put(std::size_t n) {
    if (!opened_) {
      opened_ = true;
      if (const int error = output_.write(nullptr, 0)) return error_ = error;
      startHolding(thread_, [this] { writeAll(); }, false);
    }
    if (!thread_.joinable()) {
      if (error_ == 0) error_ = output_.write(room(), n);
      return error_;
    }
    {
      const std::lock_guard<std::mutex> held(lock_);
      sizes_[queued_ % Pieces::outCount] = n;
      ++queued_;
    }
    changed_.notify_all();
    return error();
  }

  // Waits until every piece queued is written; the first failure, or 0.
  int drain() {
    std::unique_lock<std::mutex> held(lock_);
    changed_.wait(held, [&] { return written_ == queued_; });
    return error_;
  }

  int finish() {
    const int error = drain();
    if (thread_.joinable()) {
      {
        const std::lock_guard<std::mutex> held(lock_);
        stop_ = true;
      }
      changed_.notify_all();
      thread_.join();
    }
    return error;
  }

 private:
  int error() {
    const std::lock_guard<std::mutex> held(lock_);
    return error_;
  }

  // After a failure the pieces are let go unwritten, so that no caller waits.
  void writeAll() {
    for (;;) {
      std::size_t piece, n;
      bool failed;
      {
        std::unique_lock<std::mutex> held(lock_);
        changed_.wait(held, [&] { return stop_ || written_ < queued_; });
        if (written_ == queued_) return;
        piece = written_ % Pieces::outCount;
        n = sizes_[piece];
        failed = error_ != 0;
      }
      const int error = failed ? 0 : output_.write(ring_ + piece * Pieces::pieceSize, n);
      {
        const std::lock_guard<std::mutex> held(lock_);
        if (error) error_ = error;
        ++written_;
      }
      changed_.notify_all();
    }
  }

  Output& output_;
  std::uint8_t* const ring_;
  std::size_t sizes_[Pieces::outCount] = {};
  std::mutex lock_;
  std::condition_variable changed_;
  std::size_t queued_ = 0, written_ = 0;
  int error_ = 0;
  bool stop_ = false;
  bool opened_ = false;
  std::thread thread_;
};

// The stream's reports reach the program once the blocks before are out;
// after a failed write, the run is over and no later block is reported.
struct Reporter {
  Writer& writer;
  st4_block_callback report;
  void* opaque;
};

void reportAfterWrites(const st4_block_info* block, void* opaque) {
  auto& r = *static_cast<Reporter*>(opaque);
  if (r.writer.drain() == 0) r.report(block, r.opaque);
}

// A run at offsets: the input from its offset at the start, the output from
// its own, opened where pump would open it, with the first block's bytes.
//
// Workers write later blocks before earlier ones. What of the output stands
// in full is tracked as the frontier, where the first range not yet written
// begins, with the ranges written past it: at most two writes for each of
// the 2N blocks in flight that st4.h allows.
struct Placed {
  Output& output;
  st4_block_callback report;
  void* opaque;
  pthread_t caller{};  // the thread that runs the stream, and takes the signals
  Records records{};
  int in = -1;
  off_t inBase = 0;
  std::uint64_t size = 0;
  int out = -1;
  off_t outBase = 0;
  int openError = 0;
  bool opened = false;
  UnorderedOutput unordered{};
  std::atomic<bool> cannotReserve{false};  // the file system has no fallocate
  std::atomic<std::uint64_t> reservedTo{0};  // the room before it is reserved or written

  // Under the lock; the frontier atomic too, for the reads outside it.
  // Offsets are the callbacks' own, from the run's start in the input and
  // in the output.
  std::mutex lock{};
  std::condition_variable moved{};
  std::atomic<std::uint64_t> frontier{0};
  static constexpr std::size_t rangeCount = 4 * ST4_MAX_THREADS;
  std::uint64_t from[rangeCount] = {}, to[rangeCount] = {};
  std::size_t ranges = 0;
  // The lowest offset at which a write failed: the end of what stands, as
  // the writes of pump, one after the other, would have left it.
  std::uint64_t failedAt = UINT64_MAX;
  std::uint64_t readFailedAt = UINT64_MAX;  // the lowest offset at which a read failed
  bool over = false;                        // a block was reported failed
};

// Where a thread read last: a block is read, transformed and written by
// one thread, so the block a thread writes is the one it read last.
thread_local std::uint64_t lastReadAt = 0;

// The end of the whole records in the first done bytes of the output.
std::uint64_t wholeRecords(const Records& r, std::uint64_t done) {
  if (done >= r.total) return r.total;
  if (done < r.first) return 0;
  return r.first + (done - r.first) / r.record * r.record;
}

// Under the lock: whether a byte before at will never be written, as a
// write or a read before it failed, or the run is over.
bool hopeless(const Placed& p, std::uint64_t at) {
  return p.failedAt < at || p.readFailedAt < lastReadAt || p.over;
}

// Notes that [at, end) of the output is written, once there is room to:
// the frontier moves past it and every range written that it then meets.
void noteWritten(Placed& p, std::uint64_t at, std::uint64_t end) {
  std::unique_lock<std::mutex> held(p.lock);
  p.moved.wait(held, [&] {
    return p.ranges < Placed::rangeCount || p.frontier == at || hopeless(p, at);
  });
  if (p.frontier != at) {
    // Past a byte that will never be written, the range no longer counts.
    if (p.ranges == Placed::rangeCount) return;
    p.from[p.ranges] = at;
    p.to[p.ranges++] = end;
    return;
  }
  for (std::size_t i = 0; i < p.ranges;) {
    if (p.from[i] != end) {
      ++i;
      continue;
    }
    end = p.to[i];
    p.from[i] = p.from[--p.ranges];
    p.to[i] = p.to[p.ranges];
    i = 0;
  }
  p.frontier = end;
  p.unordered.whole = static_cast<std::uint64_t>(p.outBase) + wholeRecords(p.records, end);
  held.unlock();
  p.moved.notify_all();
}

void noteFailure(Placed& p, std::uint64_t& lowest, std::uint64_t at) {
  {
    const std::lock_guard<std::mutex> held(p.lock);
    lowest = std::min(lowest, at);
  }
  p.moved.notify_all();
}

// Waits until every byte before at is written, or until one of them never
// will be; true in the first case.
bool awaitTurn(Placed& p, std::uint64_t at) {
  std::unique_lock<std::mutex> held(p.lock);
  p.moved.wait(held, [&] { return p.frontier >= at || hopeless(p, at); });
  return p.frontier >= at;
}

// A write that another thread makes counts as under way, unless the signal
// that ends the run came first; the caller's own writes are the signal's
// to stop.
bool enter(Placed& p) {
  if (pthread_equal(pthread_self(), p.caller)) return true;
  ++p.unordered.writing;
  if (!p.unordered.ending) return true;
  --p.unordered.writing;
  return false;
}

void leave(Placed& p) {
  if (!pthread_equal(pthread_self(), p.caller)) --p.unordered.writing;
}

// Makes sure of the room of the output up to end, holes before it included,
// so that a write ahead takes no room an earlier one would have had. Where
// the file system has twice the room that all writes up to end can take,
// that is enough, and cheap; else it is reserved, each range once, as
// reserving holds the file as a write does. False when the file system
// refuses: no room, or no fallocate.
bool reserve(Placed& p, std::uint64_t end) {
  const std::uint64_t frontier = p.frontier;
  const std::uint64_t from = std::max(frontier, p.reservedTo.load());
  if (end <= from) return true;
  struct statvfs fs {};
  if (end > frontier && fstatvfs(p.out, &fs) == 0 &&
      static_cast<std::uint64_t>(fs.f_bavail) * fs.f_frsize / 2 >= end - frontier)
    return true;
  if (p.cannotReserve) return false;
  for (;;) {
    if (fallocate(p.out, FALLOC_FL_KEEP_SIZE, p.outBase + static_cast<off_t>(from),
                  static_cast<off_t>(end - from)) == 0)
      break;
    if (errno == EINTR) continue;
    if (errno == EOPNOTSUPP || errno == ENOSYS) p.cannotReserve = true;
    return false;
  }
  std::uint64_t to = p.reservedTo;
  while (to < end && !p.reservedTo.compare_exchange_weak(to, end)) {
  }
  return true;
}

// A read that finds the input shorter than it was at the start.
constexpr int changed = -1;

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether the run may go at offsets, and from where: a regular input of a
// block or more, and a regular output that holds nothing past its offset (a
// named one is truncated when opened), is not appended to and does not take
// the messages. Below a block there is nothing to share out, and the files
// of /proc and /sys, whose sizes are 0 or a page whatever they hold, are
// read as a stream.
bool place(const Input& input, const Output& output, Placed& p) {
  if (!S_ISREG(input.status.st_mode)) return false;
  const off_t at = lseek(input.fd, 0, SEEK_CUR);
  if (at < 0 || input.status.st_size - at < static_cast<off_t>(ST4_BLOCK_SIZE)) return false;
  struct stat out {};
  bool exists = true;
  if (output.named()) {
    if (stat(output.name(), &out) != 0) {
      if (errno != ENOENT) return false;
      exists = false;
    } else if (!S_ISREG(out.st_mode)) {
      return false;
    }
  } else {
    const int flags = fcntl(1, F_GETFL);
    if (output.descriptor() != 1 || flags < 0 || (flags & O_APPEND) != 0) return false;
    if (fstat(1, &out) != 0 || !S_ISREG(out.st_mode)) return false;
    p.outBase = lseek(1, 0, SEEK_CUR);
    if (p.outBase != out.st_size) return false;
  }
  struct stat err {};
  if (exists && fstat(2, &err) == 0 && sameFile(out, err)) return false;
  p.in = input.fd;
  p.inBase = at;
  p.size = static_cast<std::uint64_t>(input.status.st_size - at);
  return true;
}

int readAt(void* opaque, std::uint8_t* dst, std::size_t n, std::uint64_t at) {
  auto& p = *static_cast<Placed*>(opaque);
  lastReadAt = at;
  const std::uint64_t start = at;
  int error = 0;
  while (n > 0) {
    const ssize_t r = pread(p.in, dst, n, p.inBase + static_cast<off_t>(at));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      error = r < 0 ? errno : changed;
      break;
    }
    dst += r;
    at += static_cast<std::uint64_t>(r);
    n -= static_cast<std::size_t>(r);
  }
  if (error) noteFailure(p, p.readFailedAt, start);
  return error;
}

// A write in order goes as it comes. A write ahead of an earlier one not yet
// written first reserves the room before it; where that fails, the device
// is full, or cannot say, and the write waits for its turn, so that it fails
// where a write in order would.
int writeAt(void* opaque, const std::uint8_t* src, std::size_t n, std::uint64_t at) {
  auto& p = *static_cast<Placed*>(opaque);
  if (p.openError) return p.openError;
  const std::uint64_t start = at;
  if (at > p.frontier) {
    if (!enter(p)) return ECANCELED;
    const bool reserved = reserve(p, at + n);
    leave(p);
    if (!reserved && !awaitTurn(p, at)) return ECANCELED;
  }
  if (!enter(p)) return ECANCELED;
  int error = 0;
  while (n > 0) {
    const ssize_t w = pwrite(p.out, src, n, p.outBase + static_cast<off_t>(at));
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      error = errno;
      break;
    }
    src += w;
    at += static_cast<std::uint64_t>(w);
    n -= static_cast<std::size_t>(w);
  }
  leave(p);
  if (error) {
    noteFailure(p, p.failedAt, at);
    return error;
  }
  noteWritten(p, start, at);
  return 0;
}

// The first block with output opens the output, in the main thread, before
// the library writes any. A named file that exists is written over: freeing
// its blocks at the open, and finding a new one for each write, would be
// the file system's work under the file's lock, one writer at a time.
// A failed block ends the run, and no write after it waits any more.
void openThenReport(const st4_block_info* block, void* opaque) {
  auto& p = *static_cast<Placed*>(opaque);
  if (!p.opened && block->result >= 0) {
    p.opened = true;
    p.openError = p.output.openOver();
    p.out = p.output.descriptor();
    p.unordered.whole = static_cast<std::uint64_t>(p.outBase);
    p.unordered.fd = p.out;
  }
  if (block->result < 0) {
    {
      const std::lock_guard<std::mutex> held(p.lock);
      p.over = true;
    }
    p.moved.notify_all();
  }
  p.report(block, p.opaque);
}

// A write past the file size limit fails in a library worker, which holds
// every signal, with EFBIG alone; a write of the main thread's would have
// raised SIGXFSZ as well, which ends the run as it does with pump.
void raiseFileSizeSignal(std::uint64_t failedAt) {
  struct rlimit limit {};
  if (getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
      failedAt < limit.rlim_cur)
    return;
  struct sigaction action {};
  if (sigaction(SIGXFSZ, nullptr, &action) == 0 && action.sa_handler != SIG_IGN) raise(SIGXFSZ);
}

// While it lives, the signals that end a run cut the output back to its
// whole records.
class Cutting {
 public:
  explicit Cutting(UnorderedOutput& output) { cutOnSignals(&output); }
  Cutting(const Cutting&) = delete;
  Cutting& operator=(const Cutting&) = delete;
  ~Cutting() { cutOnSignals(nullptr); }
};

Ending codeAt(st4_stream* stream, const Input& input, Output& output, Placed& p) {
  p.caller = pthread_self();
  const Cutting cutting(p.unordered);
  st4_stream_set_callback(stream, openThenReport, &p);
  // With one thread, the writes would otherwise come between its blocks.
  st4_stream_set_parameter(stream, ST4_PARAMETER_OVERLAP, 1);
  st4_io io = {p.size, readAt, writeAt, &p, 0, 0, 0};
  Ending e;
  e.result = st4_stream_code_at(stream, &io);
  st4_stream_set_callback(stream, nullptr, nullptr);
  struct stat now {};
  if (e.result == ST4_ERROR_IO) {
    e.error = io.error;
    e.name = io.writing ? output.name() : input.name;
  } else if (fstat(p.in, &now) != 0 || now.st_size != input.status.st_size) {
    e.error = changed;
    e.name = input.name;
  }
  if (e.error == changed) e.reason = "file changed as it was read";
  lseek(p.in, p.inBase + static_cast<off_t>(p.size), SEEK_SET);
  if (p.out < 0) return e;
  // What pump leaves: the blocks before a failure, and of a failed write
  // what was written before it; later blocks may be written already. A
  // named output, written over, may hold the file's bytes before past the
  // end after any run.
  std::uint64_t end = static_cast<std::uint64_t>(p.outBase) + io.written;
  if (e.result == ST4_ERROR_IO && io.writing && p.failedAt != UINT64_MAX)
    end = static_cast<std::uint64_t>(p.outBase) + p.failedAt;
  if (e.result < 0 || output.named()) {
    if (ftruncate(p.out, static_cast<off_t>(end)) != 0 && !e.error) {
      e.error = errno;
      e.name = output.name();
    }
  }
  lseek(p.out, static_cast<off_t>(end), SEEK_SET);
  if (e.result == ST4_ERROR_IO && io.writing && io.error == EFBIG) raiseFileSizeSignal(end);
  return e;
}

}  // namespace

int failRun(const Program& program, const Ending& e, int status) {
  if (!e.reason) return failIo(program, e.name, e.error, status);
  std::fprintf(stderr, "%s: %s: %s\n", program.name, e.name, e.reason);
  return status;
}

Ending code(st4_stream* stream, const Input& input, Output& output, Pieces& pieces,
            Layout layout, st4_block_callback report, void* opaque) {
  Placed p{output, report, opaque};
  if (!place(input, output, p)) return pump(stream, input, output, pieces, report, opaque);
  p.records = layout(p.size);
  return codeAt(stream, input, output, p);
}

bool Pieces::allocate() {
  in.reset(static_cast<std::uint8_t*>(std::malloc(inCount * pieceSize)));
  out.reset(static_cast<std::uint8_t*>(std::malloc(outCount * pieceSize)));
  return in && out;
}

Ending pump(st4_stream* stream, const Input& input, Output& output, Pieces& pieces,
            st4_block_callback report, void* opaque) {
  Writer writer(output, pieces.out.get());
  Reporter reporter = {writer, report, opaque};
  st4_stream_set_callback(stream, reportAfterWrites, &reporter);
  Reader reader(input.fd, pieces.in.get());
  st4_in_buffer in = {nullptr, 0, 0};
  bool end = false;
  Ending e;
  // One call, and its output queued.
  auto step = [&](int mode) {
    st4_out_buffer out = {writer.room(), Pieces::pieceSize, 0};
    e.result = st4_stream_code(stream, &out, &in, mode);
    if (out.pos > 0 && (e.error = writer.put(out.pos))) e.name = output.name();
    return e.error == 0 && e.result >= 0;
  };
  // Everything queued is written before the run's end is told.
  auto ended = [&] {
    if (!e.error && (e.error = writer.finish())) e.name = output.name();
    st4_stream_set_callback(stream, nullptr, nullptr);
    return e;
  };
  for (;;) {
    if (in.pos == in.size && !end) {
      // While the input stays silent, the blocks the workers have done go
      // out rather than wait for it.
      Piece piece;
      for (int wait = idleMilliseconds; !reader.next(wait, piece);) {
        if (!step(ST4_FLUSH)) return ended();
        wait = e.result == ST4_DONE ? -1 : 0;
      }
      if (piece.size < 0) {
        // The whole blocks read before the failure still go out.
        do {
          if (!step(ST4_FLUSH)) return ended();
        } while (e.result != ST4_DONE);
        ended();
        if (e.error) return e;
        return {e.result, piece.error, input.name};
      }
      in = {piece.data, static_cast<std::size_t>(piece.size), 0};
      end = piece.size == 0;
    }
    if (!step(end ? ST4_END : ST4_RUN) || (end && e.result != ST4_OK)) return ended();
  }
}

}  // namespace cli
