#include "drive.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace st4 {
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
      if (const int error = output_.write(nullptr, 0)) return fail(error);
      try {
        thread_ = std::thread([this] { writeAll(); });
      } catch (...) {
        // The calling thread writes.
      }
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

  int fail(int error) {
    error_ = error;
    return error;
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

// The stream's reports reach the program once the blocks before are out.
struct Reporter {
  Writer& writer;
  st4_block_callback report;
  void* opaque;
};

void reportAfterWrites(const st4_block_info* block, void* opaque) {
  auto& r = *static_cast<Reporter*>(opaque);
  r.writer.drain();
  r.report(block, r.opaque);
}

}  // namespace

bool Pieces::allocate() {
  in.reset(static_cast<std::uint8_t*>(std::malloc(pieceSize)));
  out.reset(static_cast<std::uint8_t*>(std::malloc(outCount * pieceSize)));
  return in && out;
}

Ending pump(st4_stream* stream, const Input& input, Output& output, Pieces& pieces,
            st4_block_callback report, void* opaque) {
  Writer writer(output, pieces.out.get());
  Reporter reporter = {writer, report, opaque};
  st4_stream_set_callback(stream, reportAfterWrites, &reporter);
  st4_in_buffer in = {pieces.in.get(), 0, 0};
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
      for (int wait = idleMilliseconds; !readable(input.fd, wait); wait = 0) {
        if (!step(ST4_FLUSH)) return ended();
        if (e.result == ST4_DONE) break;
      }
      const long n = readSome(input.fd, pieces.in.get(), Pieces::pieceSize);
      if (n < 0) {
        const int error = errno;
        // The whole blocks read before the failure still go out.
        do {
          if (!step(ST4_FLUSH)) return ended();
        } while (e.result != ST4_DONE);
        ended();
        if (e.error) return e;
        return {e.result, error, input.name};
      }
      in = {pieces.in.get(), static_cast<std::size_t>(n), 0};
      end = n == 0;
    }
    if (!step(end ? ST4_END : ST4_RUN) || (end && e.result != ST4_OK)) return ended();
  }
}

}  // namespace st4
