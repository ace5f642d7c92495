// The block pipeline of both programs: one reader fills whole blocks, N
// workers transform them with a context each, and the calling thread writes
// them in block order, with each block's messages. The output and the
// messages are the same for every N.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "buffer.h"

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
//   bool read(Slot&, int wake)              fills the next block; false: it was the last
//   void work(Context*&, Slot&)             transforms it, creating the context when null
//   void release(Context*)
//   int write(Slot&)                        keepGoing, or the status the run ends with
//   int finish()                            the status after the last block, written
//   int noThreads()                         the status when no worker can start
// Slots are allocated before any thread starts, two for each worker; at
// least one must be had, or run returns false and ends nothing.
template <typename Program, typename Context>
class Pipeline {
 public:
  Pipeline(Program& program, unsigned workers) : program_(program), workers_(workers) {}

  bool allocate() {
    for (unsigned s = 0; s < 2 * workers_; ++s) {
      Slot slot;
      if (!program_.allocate(slot)) break;
      slots_.push_back(std::move(slot));
    }
    return !slots_.empty();
  }

  // Runs to the end of the stream or the first failure and returns the
  // writer's status, with every thread joined.
  int run() {
    int wake[2] = {-1, -1};
    if (pipe2(wake, O_CLOEXEC) != 0) wake[0] = wake[1] = -1;
    std::vector<std::thread> threads;
    int status = keepGoing;
    try {
      threads.emplace_back([&] { readAll(wake[0]); });
      for (unsigned w = 0; w < workers_; ++w) threads.emplace_back([&] { workAll(); });
    } catch (...) {
      // Workers that did not start leave their blocks to those that did.
    }
    if (threads.size() < 2) status = program_.noThreads();
    if (status == keepGoing) status = writeAll();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    if (wake[1] >= 0) {
      const std::uint8_t byte = 0;
      (void)!::write(wake[1], &byte, 1);
    }
    for (std::thread& t : threads) t.join();
    for (const int fd : wake)
      if (fd >= 0) ::close(fd);
    return status;
  }

 private:
  Slot& slot(std::size_t seq) { return slots_[seq % slots_.size()]; }

  void readAll(int wake) {
    for (std::size_t seq = 0;; ++seq) {
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [&] { return stop_ || seq < written_ + slots_.size(); });
        if (stop_) return;
      }
      Slot& s = slot(seq);
      const bool more = program_.read(s, wake);
      s.last = !more;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (s.work) queue_.push_back(seq);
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
        changed_.wait(lock, [&] { return stop_ || !queue_.empty(); });
        if (stop_) break;
        seq = queue_.front();
        queue_.pop_front();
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
  std::vector<Slot> slots_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::size_t> queue_;
  std::size_t written_ = 0;
  bool stop_ = false;
};

}  // namespace st4
