// The API and the programs with several threads at once: contexts side by
// side, and streams whose bytes must not depend on the thread count. Labelled
// threads, for a run under ThreadSanitizer: ctest --preset tsan -L threads.
#include <gtest/gtest.h>

#include <dirent.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "api_support.h"

namespace {

const std::string torvane = TORVANE;
const std::string mellick = MELLICK;
constexpr std::size_t full = ST4_BLOCK_SIZE;
// 0 picks a count; 1000 is more than the library ever starts.
const int threadCounts[] = {1, 2, 3, 8, 0, 1000};

struct Job {
  Bytes block, payload, tail;
};

// Sorts block with encoder; false if the call fails.
bool sortInto(st4_encoder* encoder, const Bytes& block, Bytes& payload, Bytes& tail) {
  payload.resize(block.size());
  tail.resize(ST4_TAIL_SIZE);
  return st4_encode_block(encoder, block.data(), payload.data(),
                          static_cast<std::uint32_t>(block.size()), tail.data()) == ST4_OK;
}

// The stream with the tail of block k replaced by a word that occurs nowhere
// in the block, so that no walk can start: block k is damaged.
Bytes damagedAt(const Bytes& input, const Bytes& stream, std::size_t k) {
  const Bytes block(input.begin() + static_cast<std::ptrdiff_t>(k * full),
                    input.begin() + static_cast<std::ptrdiff_t>((k + 1) * full));
  const Bytes cyclic = concat({block, prefix(block, ST4_TAIL_SIZE - 1)});
  for (int b = 0xFF; b >= 0; --b) {
    const Bytes word(ST4_TAIL_SIZE, static_cast<std::uint8_t>(b));
    if (std::search(cyclic.begin(), cyclic.end(), word.begin(), word.end()) != cyclic.end())
      continue;
    Bytes bad = stream;
    std::copy(word.begin(), word.end(),
              bad.begin() + static_cast<std::ptrdiff_t>(1 + k * (ST4_TAIL_SIZE + full)));
    return bad;
  }
  std::abort();
}

// Three full blocks and a short sorted one, and its stream assembled here
// from block calls: header byte 21, then each block's tail and payload.
class ApiThreads : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite() {
    delete input;
    delete stream;
  }

  static Bytes* input;
  static Bytes* stream;
};

Bytes* ApiThreads::input = nullptr;
Bytes* ApiThreads::stream = nullptr;

void ApiThreads::SetUpTestSuite() {
  input = new Bytes(concat({makeBlock(Kind::text, full, 1), makeBlock(Kind::binary, full, 2),
                            makeBlock(Kind::text, full, 3), makeBlock(Kind::binary, 7, 4)}));
  stream = new Bytes{21};
  const Encoder encoder(st4_encoder_create(full), st4_encoder_free);
  if (!encoder) std::abort();
  for (std::size_t at = 0; at < input->size(); at += full) {
    const std::size_t n = std::min(full, input->size() - at);
    const Bytes block(input->begin() + static_cast<std::ptrdiff_t>(at),
                      input->begin() + static_cast<std::ptrdiff_t>(at + n));
    Bytes payload, tail;
    if (!sortInto(encoder.get(), block, payload, tail)) std::abort();
    *stream = concat({*stream, tail, payload});
  }
}

// Each thread sorts and restores blocks of its own with contexts of its own,
// several times over, while the others do the same; every result must be what
// one thread alone computed first.
TEST_F(ApiThreads, ContextsSideBySide) {
  constexpr std::size_t capacity = 1 << 18;
  constexpr int threads = 4, rounds = 3, blocksEach = 3;
  const Kind kinds[] = {Kind::text, Kind::binary, Kind::runs, Kind::random};
  std::vector<std::vector<Job>> jobs(threads);
  {
    const Encoder alone(st4_encoder_create(capacity), st4_encoder_free);
    ASSERT_NE(alone, nullptr);
    for (int t = 0; t < threads; ++t) {
      for (int j = 0; j < blocksEach; ++j) {
        Job job;
        job.block = makeBlock(kinds[(t + j) % 4], capacity - 1000 * j - t,
                              static_cast<std::uint32_t>(10 * t + j));
        ASSERT_TRUE(sortInto(alone.get(), job.block, job.payload, job.tail));
        jobs[t].push_back(std::move(job));
      }
    }
  }
  std::vector<int> failures(threads, 0);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      const Encoder encoder(st4_encoder_create(capacity), st4_encoder_free);
      const Decoder decoder(st4_decoder_create(capacity), st4_decoder_free);
      if (!encoder || !decoder) {
        ++failures[t];
        return;
      }
      Bytes payload, tail, out;
      for (int round = 0; round < rounds; ++round) {
        for (const Job& job : jobs[t]) {
          if (!sortInto(encoder.get(), job.block, payload, tail) || payload != job.payload ||
              tail != job.tail)
            ++failures[t];
          out.assign(job.block.size(), 0);
          if (st4_decode_block(decoder.get(), job.payload.data(), job.tail.data(), out.data(),
                               static_cast<std::uint32_t>(out.size())) != ST4_OK ||
              out != job.block)
            ++failures[t];
        }
      }
    });
  }
  for (std::thread& t : pool) t.join();
  for (int t = 0; t < threads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

TEST_F(ApiThreads, SameBytesForEveryThreadCount) {
  for (const int threads : threadCounts) {
    SCOPED_TRACE(::testing::Message() << threads << " threads");
    const Coded encoded = encodeStream(*input, threads);
    EXPECT_EQ(encoded.result, ST4_OK);
    EXPECT_TRUE(encoded.bytes == *stream) << "another stream";
    const Coded decoded = decodeStream(*stream, threads);
    EXPECT_EQ(decoded.result, ST4_OK);
    EXPECT_TRUE(decoded.bytes == *input) << "other bytes restored";
  }
}

// Workers past the damaged block may already be at work on later ones; what
// stands is the blocks before it, whatever the thread count.
TEST_F(ApiThreads, DamagedBlockKeepsTheBlocksBeforeItForEveryThreadCount) {
  const struct {
    std::size_t block;
    int threads;
  } cases[] = {{1, 1}, {1, 2}, {1, 3}, {1, 8}, {1, 0}, {0, 3}, {2, 3}, {2, 8}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "block " << c.block << " damaged, " << c.threads
                                      << " threads");
    const Coded decoded = decodeStream(damagedAt(*input, *stream, c.block), c.threads);
    EXPECT_EQ(decoded.result, ST4_ERROR_DAMAGED);
    EXPECT_EQ(decoded.bytes.size(), c.block * full);
    EXPECT_TRUE(decoded.bytes == prefix(*input, c.block * full)) << "blocks before it differ";
  }
}

// This process's threads, by task id.
std::set<pid_t> tasks() {
  std::set<pid_t> found;
  DIR* const dir = opendir("/proc/self/task");
  if (!dir) std::abort();
  while (const dirent* e = readdir(dir)) {
    if (e->d_name[0] != '.') found.insert(static_cast<pid_t>(std::stol(e->d_name)));
  }
  closedir(dir);
  return found;
}

// The signals that a thread of this process holds blocked: its SigBlk line.
std::uint64_t blockedBy(pid_t task) {
  const std::string path = "/proc/self/task/" + std::to_string(task) + "/status";
  std::FILE* const f = std::fopen(path.c_str(), "r");
  if (!f) std::abort();
  char line[256];
  unsigned long long mask = 0;
  bool found = false;
  while (!found && std::fgets(line, sizeof line, f))
    found = std::sscanf(line, "SigBlk: %llx", &mask) == 1;
  std::fclose(f);
  if (!found) std::abort();
  return mask;
}

// What a thread holds blocked after blocking every signal it can.
std::uint64_t everySignal() {
  std::uint64_t mask = 0;
  std::thread([&] {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, nullptr);
    mask = blockedBy(static_cast<pid_t>(gettid()));
  }).join();
  return mask;
}

// What the workers of a run hold blocked, each thread seen once.
struct Masks {
  std::set<pid_t> others = tasks();  // the threads before the run, the caller's among them
  std::mutex lock;
  std::set<pid_t> seen;
  std::vector<std::uint64_t> blocked;

  void look(pid_t task) {
    const std::lock_guard<std::mutex> held(lock);
    if (others.count(task) || !seen.insert(task).second) return;
    blocked.push_back(blockedBy(task));
  }
};

// A run with three threads, of the whole stream at offsets or in one piece,
// whose workers are seen from the callbacks: those of st4_stream_code_at's
// reads and writes, which the workers make, or else from each block's,
// which looks at every thread of the process.
struct Looked {
  int result;
  Bytes out;
};
Looked lookAtWorkers(bool encode, bool atOffsets, const Bytes& src, std::size_t outSize,
                     Masks& masks) {
  const std::unique_ptr<st4_stream, decltype(&st4_stream_free)> s(
      encode ? st4_encode_stream_create(3) : st4_decode_stream_create(3), st4_stream_free);
  if (!s) std::abort();
  Looked l{ST4_ERROR_MEMORY, Bytes(outSize)};
  if (!atOffsets) {
    st4_stream_set_callback(
        s.get(),
        [](const st4_block_info*, void* opaque) {
          for (const pid_t task : tasks()) static_cast<Masks*>(opaque)->look(task);
        },
        &masks);
    st4_in_buffer in = {src.data(), src.size(), 0};
    st4_out_buffer out = {l.out.data(), l.out.size(), 0};
    do l.result = st4_stream_code(s.get(), &out, &in, ST4_END);
    while (l.result == ST4_OK);
    return l;
  }
  struct Files {
    const Bytes& src;
    Bytes& out;
    Masks& masks;
  } files{src, l.out, masks};
  st4_stream_set_callback(s.get(), [](const st4_block_info*, void*) {}, nullptr);
  st4_io io = {src.size(),
               [](void* opaque, std::uint8_t* dst, std::size_t n, std::uint64_t at) {
                 Files& f = *static_cast<Files*>(opaque);
                 f.masks.look(static_cast<pid_t>(gettid()));
                 std::copy_n(f.src.begin() + static_cast<std::ptrdiff_t>(at), n, dst);
                 return 0;
               },
               [](void* opaque, const std::uint8_t* from, std::size_t n, std::uint64_t at) {
                 Files& f = *static_cast<Files*>(opaque);
                 f.masks.look(static_cast<pid_t>(gettid()));
                 std::copy_n(from, n, f.out.begin() + static_cast<std::ptrdiff_t>(at));
                 return 0;
               },
               &files, 0, 0, 0};
  l.result = st4_stream_code_at(s.get(), &io);
  return l;
}

// A worker that took a signal would run the caller's handler in the middle
// of a block, and leave the signals that the caller holds off to wait. Every
// worker must hold every signal blocked, whichever way it works.
TEST_F(ApiThreads, WorkersHoldEverySignalBlocked) {
  const std::uint64_t all = everySignal();
  for (const bool encode : {true, false}) {
    for (const bool atOffsets : {false, true}) {
      SCOPED_TRACE(::testing::Message() << (encode ? "encoding" : "decoding")
                                        << (atOffsets ? " at offsets" : " in pieces"));
      const Bytes& src = encode ? *input : *stream;
      const Bytes& expected = encode ? *stream : *input;
      Masks masks;
      const Looked l = lookAtWorkers(encode, atOffsets, src, expected.size(), masks);
      EXPECT_EQ(l.result, ST4_DONE);
      EXPECT_TRUE(l.out == expected) << "other bytes";
      EXPECT_FALSE(masks.blocked.empty()) << "no worker seen";
      for (const std::uint64_t mask : masks.blocked)
        EXPECT_EQ(mask, all) << "blocked: " << std::hex << mask;
    }
  }
}

// The programs' block pipeline, with several workers, writes what the
// library writes.
TEST_F(ApiThreads, ProgramsWithThreadsMatchTheLibrary) {
  Scratch s;
  s.write("in", *input);
  s.write("bad.st4", damagedAt(*input, *stream, 1));
  for (const char* threads : {"-T 3", "-T 0"}) {
    SCOPED_TRACE(threads);
    Outcome o = s.run(torvane + " " + threads + " in in.st4");
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(s.read("in.st4") == *stream) << "torvane wrote another stream";
    o = s.run(mellick + " " + threads + " in.st4 back");
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_TRUE(s.read("back") == *input) << "mellick restored other bytes";
    o = s.run(mellick + " " + threads + " bad.st4 kept");
    EXPECT_EQ(o.status, 4) << o.err;
    EXPECT_TRUE(s.read("kept") == prefix(*input, full)) << "mellick kept other bytes";
  }
}

}  // namespace
