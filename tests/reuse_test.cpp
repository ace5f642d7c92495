// Streams configured and reused: parameters before the first call, resets at
// any point, calls made from a block callback on its own stream, and streams
// inherited by a child of fork(). Labelled threads, for a run under
// ThreadSanitizer.
#include <dirent.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "api_support.h"

namespace {

constexpr std::size_t full = ST4_BLOCK_SIZE;

using Streamed = Coded;

// Codes src on s in pieces of piece bytes, ended with the last piece, with
// the room st4.h advises.
Streamed codeAll(st4_stream* s, const Bytes& src, std::size_t piece = 65536) {
  return codePieces(s, src, piece, st4_stream_out_size());
}

// The threads of this process, by id.
std::set<long> threadIds() {
  std::set<long> ids;
  DIR* const dir = opendir("/proc/self/task");
  if (!dir) return ids;
  while (const dirent* entry = readdir(dir))
    if (entry->d_name[0] != '.') ids.insert(std::strtol(entry->d_name, nullptr, 10));
  closedir(dir);
  return ids;
}

// The threads seen during each block's callback.
struct Watch {
  std::size_t most = 0;
  std::set<long> seen;
};

void watchThreads(const st4_block_info*, void* opaque) {
  auto& w = *static_cast<Watch*>(opaque);
  const std::set<long> now = threadIds();
  w.most = std::max(w.most, now.size());
  w.seen.insert(now.begin(), now.end());
}

class Reuse : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    big = new Bytes(makeBlock(Kind::text, 3 * full + 7, 23));
    small = new Bytes(makeBlock(Kind::text, 1200, 5));
    bigStream = new Bytes(encodeStream(*big, 1).bytes);
    smallStream = new Bytes(encodeStream(*small, 1).bytes);
  }
  static void TearDownTestSuite() {
    delete big;
    delete small;
    delete bigStream;
    delete smallStream;
  }
  static Bytes *big, *small, *bigStream, *smallStream;
};

Bytes* Reuse::big = nullptr;
Bytes* Reuse::small = nullptr;
Bytes* Reuse::bigStream = nullptr;
Bytes* Reuse::smallStream = nullptr;

TEST_F(Reuse, ThreadsParameterBeforeTheFirstCallOnly) {
  // A thread started and joined first, so that a runtime's helper thread
  // (ThreadSanitizer's, at the first thread made) is there before counting.
  std::thread([] {}).join();
  const std::size_t before = threadIds().size();
  Stream s = makeStream(true, 1);
  EXPECT_EQ(st4_stream_set_parameter(s.get(), ST4_PARAMETER_THREADS, 4), ST4_OK);
  const struct {
    const char* why;
    int parameter;
    long long value;
  } refused[] = {
      {"a negative count", ST4_PARAMETER_THREADS, -1},
      {"a count past INT_MAX", ST4_PARAMETER_THREADS, static_cast<long long>(INT_MAX) + 1},
      {"an unknown parameter", 0, 1},
      {"another unknown parameter", 1000, 1},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(st4_stream_set_parameter(s.get(), c.parameter, c.value), ST4_ERROR_ARGUMENT);
  }
  EXPECT_EQ(st4_stream_set_parameter(nullptr, ST4_PARAMETER_THREADS, 1), ST4_ERROR_ARGUMENT);
  Watch w;
  st4_stream_set_callback(s.get(), watchThreads, &w);
  const Streamed first = codeAll(s.get(), *big);
  EXPECT_EQ(first.result, ST4_DONE);
  EXPECT_TRUE(first.bytes == *bigStream);
  EXPECT_EQ(w.most, before + 4) << "the count set, not the count at creation";
  EXPECT_EQ(st4_stream_set_parameter(s.get(), ST4_PARAMETER_THREADS, 1), ST4_ERROR_ARGUMENT)
      << "after the first call";
  ASSERT_EQ(st4_stream_reset(s.get()), ST4_OK);
  EXPECT_EQ(st4_stream_set_parameter(s.get(), ST4_PARAMETER_THREADS, 1), ST4_OK);
  w = Watch();
  const Streamed second = codeAll(s.get(), *big);
  EXPECT_TRUE(second.bytes == *bigStream);
  EXPECT_EQ(w.most, before) << "one thread after the reset";
}

// Whatever point a stream is reset at, the next stream is coded as by a new
// stream, for both directions and every thread count, on the same workers.
TEST_F(Reuse, ResetAtAnyPoint) {
  const Bytes damaged = prefix(*bigStream, 1 + full / 2);
  for (const int threads : {1, 2, 4}) {
    for (const bool encode : {true, false}) {
      SCOPED_TRACE(::testing::Message() << "threads " << threads << (encode ? " encode" : " decode"));
      const Bytes& bigIn = encode ? *big : *bigStream;
      const Bytes& bigOut = encode ? *bigStream : *big;
      const Bytes& smallIn = encode ? *small : *smallStream;
      const Bytes& smallOut = encode ? *smallStream : *small;
      const Stream s = makeStream(encode, threads);
      Watch w;
      st4_stream_set_callback(s.get(), watchThreads, &w);
      // Before any call, and after a stream coded to its end.
      EXPECT_EQ(st4_stream_reset(s.get()), ST4_OK);
      EXPECT_TRUE(codeAll(s.get(), bigIn).bytes == bigOut);
      const std::set<long> workers = w.seen;
      EXPECT_EQ(st4_stream_reset(s.get()), ST4_OK);
      const Streamed shortOne = codeAll(s.get(), smallIn);
      EXPECT_EQ(shortOne.result, ST4_DONE);
      EXPECT_TRUE(shortOne.bytes == smallOut);
      // In the middle of an input, with blocks in flight.
      st4_stream_reset(s.get());
      Bytes room(64);
      st4_in_buffer in = {bigIn.data(), 2 * full + 100, 0};
      st4_out_buffer out = {room.data(), room.size(), 0};
      EXPECT_EQ(st4_stream_code(s.get(), &out, &in, ST4_RUN), ST4_OK);
      EXPECT_EQ(st4_stream_reset(s.get()), ST4_OK);
      EXPECT_TRUE(codeAll(s.get(), bigIn).bytes == bigOut);
      // After a final error, which the reset clears.
      if (!encode) {
        st4_stream_reset(s.get());
        EXPECT_EQ(codeAll(s.get(), damaged).result, ST4_ERROR_DAMAGED);
        EXPECT_EQ(codeAll(s.get(), damaged).result, ST4_ERROR_DAMAGED) << "final";
        st4_stream_reset(s.get());
        EXPECT_TRUE(codeAll(s.get(), bigIn).bytes == bigOut);
      }
      EXPECT_EQ(w.seen, workers) << "a thread started after the first stream";
    }
  }
}

// A stream reset after longer blocks keeps their buffers, which must not take
// more of a later stream than its own block: a stream of a block of 2^k bytes
// with a byte after it restores its block and then fails, as on a new stream.
TEST_F(Reuse, LargerBuffersFrameALaterStreamAsNewOnesDo) {
  const Bytes sixteen = makeBlock(Kind::text, 16, 3);
  const Bytes extra = concat({encodeStream(sixteen, 1).bytes, bytes("x")});
  const Streamed fresh = codeAll(makeStream(false, 1).get(), extra);
  EXPECT_EQ(fresh.result, ST4_ERROR_DAMAGED);
  EXPECT_TRUE(fresh.bytes == sixteen);
  for (const int threads : {1, 3}) {
    SCOPED_TRACE(::testing::Message() << "threads " << threads);
    const Stream s = makeStream(false, threads);
    EXPECT_TRUE(codeAll(s.get(), *bigStream).bytes == *big);
    ASSERT_EQ(st4_stream_reset(s.get()), ST4_OK);
    const Streamed again = codeAll(s.get(), extra);
    EXPECT_EQ(again.result, fresh.result);
    EXPECT_TRUE(again.bytes == fresh.bytes) << again.bytes.size() << " bytes restored";
  }
}

// An input and an output in memory for st4_stream_code_at; the output has
// room for the whole stream, since workers write into it at once.
struct Sink {
  explicit Sink(const Bytes* input) : src(input), dst(st4_encode_bound(input->size())) {}
  const Bytes* src;
  Bytes dst;
};

int readSink(void* opaque, std::uint8_t* dst, std::size_t n, std::uint64_t at) {
  std::memcpy(dst, static_cast<Sink*>(opaque)->src->data() + at, n);
  return 0;
}

int writeSink(void* opaque, const std::uint8_t* src, std::size_t n, std::uint64_t at) {
  Bytes& dst = static_cast<Sink*>(opaque)->dst;
  if (at + n > dst.size()) return EFBIG;
  std::memcpy(dst.data() + at, src, n);
  return 0;
}

// Codes a whole input at offsets; the output's first io.written bytes.
Streamed codeAt(st4_stream* s, const Bytes& input) {
  Sink sink(&input);
  st4_io io = {input.size(), readSink, writeSink, &sink, 0, 0, 0};
  Streamed r;
  r.result = st4_stream_code_at(s, &io);
  r.bytes = prefix(sink.dst, static_cast<std::size_t>(io.written));
  return r;
}

// Overlapped, a stream of one thread has one worker for its runs at offsets
// alone: after a reset, a stream in pieces runs in the caller's thread only,
// and a run at offsets has its worker again. Refused values change nothing.
TEST_F(Reuse, OverlapHasAWorkerAtOffsetsOnly) {
  std::thread([] {}).join();
  const std::size_t before = threadIds().size();
  const Stream s = makeStream(true, 1);
  for (const long long bad : {-1LL, 2LL})
    EXPECT_EQ(st4_stream_set_parameter(s.get(), ST4_PARAMETER_OVERLAP, bad), ST4_ERROR_ARGUMENT);
  ASSERT_EQ(st4_stream_set_parameter(s.get(), ST4_PARAMETER_OVERLAP, 1), ST4_OK);
  Watch w;
  st4_stream_set_callback(s.get(), watchThreads, &w);
  const struct {
    bool atOffsets;
    std::size_t threads;  // seen by the callbacks
  } runs[] = {{true, before + 1}, {false, before}, {true, before + 1}};
  for (const auto& r : runs) {
    SCOPED_TRACE(r.atOffsets ? "at offsets" : "in pieces");
    w = Watch();
    const Streamed coded = r.atOffsets ? codeAt(s.get(), *big) : codeAll(s.get(), *big);
    EXPECT_EQ(coded.result, ST4_DONE);
    EXPECT_TRUE(coded.bytes == *bigStream);
    EXPECT_EQ(w.most, r.threads);
    ASSERT_EQ(st4_stream_reset(s.get()), ST4_OK);
  }
}

TEST_F(Reuse, ResetAfterARunAtOffsets) {
  for (const int threads : {1, 3}) {
    SCOPED_TRACE(::testing::Message() << "threads " << threads);
    const Stream s = makeStream(true, threads);
    for (int run = 0; run < 2; ++run) {
      const Streamed r = codeAt(s.get(), *big);
      EXPECT_EQ(r.result, ST4_DONE);
      EXPECT_TRUE(r.bytes == *bigStream);
      EXPECT_EQ(st4_stream_reset(s.get()), ST4_OK);
    }
    EXPECT_TRUE(codeAll(s.get(), *small).bytes == *smallStream) << "pieces after offsets";
  }
}

// A callback that calls back into its own stream.
struct Reenter {
  st4_stream* stream = nullptr;
  const Bytes* input = nullptr;
  std::vector<int> inner;  // what each refused call returned
  bool free = false;
};

void reenter(const st4_block_info* block, void* opaque) {
  auto& r = *static_cast<Reenter*>(opaque);
  if (r.free) {
    if (block->index == 1) st4_stream_free(r.stream);
    return;
  }
  Bytes room(1 << 17);
  st4_in_buffer in = {r.input->data(), r.input->size(), 0};
  st4_out_buffer out = {room.data(), room.size(), 0};
  r.inner.push_back(st4_stream_code(r.stream, &out, &in, ST4_RUN));
  r.inner.push_back(st4_stream_code(r.stream, &out, &in, ST4_END));
  r.inner.push_back(in.pos == 0 && out.pos == 0 ? ST4_ERROR_ARGUMENT : ST4_OK);
  Sink sink(r.input);
  st4_io io = {r.input->size(), readSink, writeSink, &sink, 0, 0, 0};
  r.inner.push_back(st4_stream_code_at(r.stream, &io));
  r.inner.push_back(st4_stream_reset(r.stream));
  r.inner.push_back(st4_stream_set_parameter(r.stream, ST4_PARAMETER_THREADS, 2));
}

TEST_F(Reuse, CallbackCallsOnItsOwnStreamAreRefused) {
  for (const int threads : {1, 4}) {
    for (const bool atOffsets : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "threads " << threads << (atOffsets ? " at offsets" : ""));
      const Stream s = makeStream(true, threads);
      Reenter r{s.get(), big, {}, false};
      st4_stream_set_callback(s.get(), reenter, &r);
      const Streamed st = atOffsets ? codeAt(s.get(), *big) : codeAll(s.get(), *big);
      EXPECT_EQ(st.result, ST4_DONE);
      EXPECT_TRUE(st.bytes == *bigStream) << "the outer run lost or changed bytes";
      ASSERT_FALSE(r.inner.empty());
      for (const int inner : r.inner) EXPECT_EQ(inner, ST4_ERROR_ARGUMENT);
    }
  }
}

// Freed by its own callback, a stream goes when the running call returns,
// which hands back nothing more; AddressSanitizer sees any use after it.
TEST_F(Reuse, FreedByItsCallback) {
  for (const int threads : {1, 4}) {
    for (const bool atOffsets : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "threads " << threads << (atOffsets ? " at offsets" : ""));
      st4_stream* const s = st4_encode_stream_create(threads);
      ASSERT_NE(s, nullptr);
      Reenter r{s, big, {}, true};
      st4_stream_set_callback(s, reenter, &r);
      if (atOffsets) {
        const Streamed st = codeAt(s, *big);
        EXPECT_EQ(st.result, ST4_ERROR_ARGUMENT);
        EXPECT_TRUE(st.bytes == prefix(*bigStream, 1 + 4 + full)) << "only block 0 handed back";
      } else {
        Bytes room(st4_stream_out_size());
        st4_in_buffer in = {big->data(), big->size(), 0};
        Bytes got;
        int result;
        do {
          st4_out_buffer out = {room.data(), room.size(), 0};
          result = st4_stream_code(s, &out, &in, ST4_END);
          got.insert(got.end(), room.begin(), room.begin() + static_cast<long>(out.pos));
        } while (result == ST4_OK);
        EXPECT_EQ(result, ST4_ERROR_ARGUMENT);
        EXPECT_TRUE(got == prefix(*bigStream, 1 + 4 + full)) << "only block 0 before the free";
      }
    }
  }
}

// A child of fork() inherits streams whose workers do not run in it: it
// frees them without waiting, is refused any other call, and can reset them
// into streams of its own.
TEST_F(Reuse, StreamsInheritedThroughFork) {
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
  GTEST_SKIP() << "ThreadSanitizer does not follow threads started after a fork";
#endif
#endif
  for (const bool midway : {false, true}) {
    SCOPED_TRACE(midway ? "blocks in flight" : "between streams");
    st4_stream* const kept = st4_encode_stream_create(4);
    st4_stream* const freed = st4_encode_stream_create(4);
    ASSERT_TRUE(kept && freed);
    for (st4_stream* s : {kept, freed}) {
      ASSERT_EQ(codeAll(s, *big).result, ST4_DONE);
      if (midway) {
        st4_stream_reset(s);
        Bytes room(64);
        st4_in_buffer in = {big->data(), 3 * full, 0};
        st4_out_buffer out = {room.data(), room.size(), 0};
        ASSERT_EQ(st4_stream_code(s, &out, &in, ST4_RUN), ST4_OK);
      }
    }
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      alarm(20);  // a hang ends the child by SIGALRM, which the parent reports
      st4_stream_free(freed);
      Bytes room(64);
      st4_in_buffer in = {small->data(), small->size(), 0};
      st4_out_buffer out = {room.data(), room.size(), 0};
      if (st4_stream_code(kept, &out, &in, ST4_END) != ST4_ERROR_ARGUMENT) _exit(10);
      if (in.pos != 0 || out.pos != 0) _exit(11);
      if (st4_stream_set_parameter(kept, ST4_PARAMETER_THREADS, 2) != ST4_ERROR_ARGUMENT) _exit(12);
      if (st4_stream_reset(kept) != ST4_OK) _exit(13);
      if (!(codeAll(kept, *big).bytes == *bigStream)) _exit(14);
      st4_stream_free(kept);
      _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
    if (WIFEXITED(status)) {
      EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's check that failed";
    }
    for (st4_stream* s : {kept, freed}) {
      st4_stream_reset(s);
      EXPECT_TRUE(codeAll(s, *big).bytes == *bigStream) << "the parent's stream after the fork";
      st4_stream_free(s);
    }
  }
}

}  // namespace
