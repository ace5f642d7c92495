// The block pipeline of both programs: one reader fills whole blocks, N
// workers transform them with a context each, and the calling thread writes
// them in block order, with each block's messages. The output and the
// messages are the same for every N.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <new>
#include <thread>

#include "buffer.h"
#include "cli.h"
#include "threads.h"

namespace st4 {

// One block in flight. The reader fills in and verdict, a worker out and
// result, and the writer takes the slot back once the block is written.
struct Slot {
  Buffer<std::uint8_t> in, out;
  std::size_t size = 0;   // bytes the reader put in `in`
  int verdict = 0;        // what the reader found, the program's to define
  bool work = false;      // whether a worker is to transform it
  bool last = false;      // whether the stream ends after it
  int error = 0;          // errno of a failed read
  int result = 0;         // what the worker found
  std::uint32_t contexts = 0;
  bool ready = false;
};

// Ends a writer's step: the run goes on.
constexpr int keepGoing = -1;

// Program is what a direction supplies:
//   bool allocate(Slot&)                    buffers of one slot; false: out of memory
//   bool read(Slot&, const Wake&)           fills the next block; false: it was the last
//   void work(Context*&, Slot&)             transforms it, creating the context when null
//   void release(Context*)
//   int write(Slot&)                        keepGoing, or the status the run ends with
//   int finish()                            the status after the last block, written
//   int noThreads()                         the status when no worker can start
// Slots are allocated before any thread starts, two for each worker (fewer
// when memory runs short, but at least one). Nothing is allocated after that,
// and nothing throws: under a tight memory limit even an exception could not
// be allocated.
template <typename Program, typename Context>
class Pipeline {
 public:
  Pipeline(Program& program, unsigned workers)
      : program_(program), workers_(workers < maxThreads ? workers : maxThreads) {}
  Pipeline(const Pipeline&) = delete;
  Pipeline& operator=(const Pipeline&) = delete;

  ~Pipeline() {
    for (std::size_t s = 0; s < count_; ++s) slots_[s].~Slot();
  }

  // False when not even one slot can be had.
  bool allocate() {
    const std::size_t wanted = 2 * std::size_t{workers_};
    slots_ = st4::allocate<Slot>(wanted);
    queue_ = st4::allocate<std::size_t>(wanted);
    if (!slots_ || !queue_) return false;
    for (; count_ < wanted; ++count_) {
      Slot* const s = new (&slots_[count_]) Slot();
      if (!program_.allocate(*s)) {
        s->~Slot();
        break;
      }
    }
    return count_ > 0;
  }

  // Runs to the end of the stream or the first failure and returns the
  // writer's status, with every thread joined.
  int run() {
    int pipe[2] = {-1, -1};
    if (pipe2(pipe, O_CLOEXEC) != 0) pipe[0] = pipe[1] = -1;
    Wake wake;
    wake.fd = pipe[0];
    std::thread threads[1 + maxThreads];
    unsigned started = 0;
    int status = keepGoing;
    if (threadsFit(1 + workers_)) {
      // The signals that end a run go to the writer's thread alone, which
      // holds them off while it opens the output.
      const SignalsHeld held;
      try {
        threads[started] = std::thread([this, &wake] { readAll(wake); });
        ++started;
        for (unsigned w = 0; w < workers_; ++w, ++started)
          threads[started] = std::thread([this] { workAll(); });
      } catch (...) {
        // Workers that did not start leave their blocks to those that did.
      }
    }
    if (started < 2) status = program_.noThreads();
    if (status == keepGoing) status = writeAll();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    wake.raised = true;
    if (pipe[1] >= 0) {
      const std::uint8_t byte = 0;
      (void)!::write(pipe[1], &byte, 1);
    }
    for (unsigned t = 0; t < started; ++t) threads[t].join();
    for (const int fd : pipe)
      if (fd >= 0) ::close(fd);
    return status;
  }

 private:
  Slot& slot(std::size_t seq) { return slots_[seq % count_]; }

  // The queue of blocks waiting for a worker is a ring, and never holds more
  // blocks than there are slots.
  void push(std::size_t seq) { queue_[(queueFirst_ + queued_++) % count_] = seq; }
  std::size_t pop() {
    const std::size_t seq = queue_[queueFirst_];
    queueFirst_ = (queueFirst_ + 1) % count_;
    --queued_;
    return seq;
  }

  void readAll(const Wake& wake) {
    for (std::size_t seq = 0;; ++seq) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return stop_ || seq < written_ + count_; });
        if (stop_) return;
      }
      Slot& s = slot(seq);
      const bool more = program_.read(s, wake);
      s.last = !more;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (s.work) push(seq);
        else s.ready = true;
      }
      changed_.notify_all();
      if (!more) return;
    }
  }

  void workAll() {
    Context* context = nullptr;
    for (;;) {
      std::size_t seq;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return stop_ || queued_ > 0; });
        if (stop_) break;
        seq = pop();
      }
      Slot& s = slot(seq);
      program_.work(context, s);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        s.ready = true;
      }
      changed_.notify_all();
    }
    program_.release(context);
  }

  int writeAll() {
    for (std::size_t seq = 0;; ++seq) {
      Slot& s = slot(seq);
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return s.ready; });
      }
      int status = program_.write(s);
      if (status == keepGoing && s.last) status = program_.finish();
      {
        std::lock_guard<std::mutex> lock(mutex_);
        s.ready = false;
        s.work = false;
        ++written_;
      }
      changed_.notify_all();
      if (status != keepGoing) return status;
    }
  }

  Program& program_;
  const unsigned workers_;
  Buffer<Slot> slots_;    // the first count_ constructed
  std::size_t count_ = 0;
  Buffer<std::size_t> queue_;
  std::size_t queueFirst_ = 0, queued_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t written_ = 0;
  bool stop_ = false;
};

}  // namespace st4
