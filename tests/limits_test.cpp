// N threads never fail where one succeeds: under a limit on the address
// space just above what one thread needs, and with no thread to be had at
// all, every thread count gives the same bytes, in the library and in both
// programs.
#include <gtest/gtest.h>

#include <grp.h>
#include <sys/stat.h>

#include <string>

#include "api_support.h"

namespace {

const std::string torvane = TORVANE;
const std::string mellick = MELLICK;
constexpr std::size_t full = ST4_BLOCK_SIZE;
constexpr std::size_t mib = std::size_t{1} << 20;
// What one thread needs, and then far more, up to room for a few workers.
const std::size_t above[] = {0, mib, 2 * mib, 4 * mib, 8 * mib, 16 * mib, 32 * mib, 64 * mib,
                             128 * mib};

Bytes threeBlocks() {
  return concat({makeBlock(Kind::text, full, 7), makeBlock(Kind::binary, full, 8), bytes("tail")});
}

std::size_t addressSpace() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  unsigned long pages = 0;
  if (!f || std::fscanf(f, "%lu", &pages) != 1) std::abort();
  std::fclose(f);
  return pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// Runs check in a child process whose address space may grow by extra bytes
// from where it stands; its exit status.
template <typename Check>
int underLimit(std::size_t extra, Check check) {
  const pid_t pid = fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    const std::size_t limit = addressSpace() + extra;
    const rlimit r = {limit, limit};
    if (setrlimit(RLIMIT_AS, &r) != 0) _exit(99);
    _exit(check());
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The smallest extra address space, to a MiB, under which run() == 0.
template <typename Run>
std::size_t leastFor(Run run) {
  std::size_t fails = 0, works = 512 * mib;
  if (run(works) != 0) return SIZE_MAX;
  while (works - fails > mib) {
    const std::size_t mid = (fails + works) / 2;
    (run(mid) == 0 ? works : fails) = mid;
  }
  return works;
}

// A stream call with threads into a buffer made before any limit: 0 when
// it gives expected, 1 when it fails, 2 when it gives other bytes.
int codeWith(bool encode, const Bytes& src, const Bytes& expected, Bytes& dst, int threads) {
  std::size_t written = 0;
  const int r = encode ? st4_encode(src.data(), src.size(), dst.data(), dst.size(), &written, threads)
                       : st4_decode(src.data(), src.size(), dst.data(), dst.size(), &written, threads);
  if (r != ST4_OK) return 1;
  return written == expected.size() && dst == expected ? 0 : 2;
}

TEST(Limits, LibraryThreadsSucceedWhereOneDoes) {
  if (underAddressSanitizer || underThreadSanitizer)
    GTEST_SKIP() << "the sanitizers reserve far more address space than any limit tested";
  const Bytes input = threeBlocks();
  const Coded stream = encodeStream(input, 1);
  ASSERT_EQ(stream.result, ST4_OK);
  for (const bool encode : {true, false}) {
    SCOPED_TRACE(encode ? "st4_encode" : "st4_decode");
    const Bytes& src = encode ? input : stream.bytes;
    const Bytes& expected = encode ? stream.bytes : input;
    Bytes dst(expected.size());
    // Each call in a process of its own, so that what one leaves to the C
    // library's caches does not count against the next.
    auto run = [&](std::size_t extra, int threads) {
      return underLimit(extra, [&] { return codeWith(encode, src, expected, dst, threads); });
    };
    const std::size_t least = leastFor([&](std::size_t extra) { return run(extra, 1); });
    ASSERT_NE(least, SIZE_MAX) << "one thread never succeeds";
    for (const std::size_t more : above) {
      for (const int threads : {2, 8, 0}) {
        SCOPED_TRACE(::testing::Message() << (least + more) / mib << " MiB more address space, "
                                          << threads << " threads");
        EXPECT_EQ(run(least + more, threads), 0);
      }
    }
  }
}

// ulimit -v for a program: the shell's limit, in KiB, on its own process.
std::string limited(std::size_t kib, const std::string& command) {
  return "( ulimit -v " + std::to_string(kib) + " && exec " + command + " )";
}

TEST(Limits, ProgramsThreadsSucceedWhereOneDoes) {
  if (underAddressSanitizer || underThreadSanitizer)
    GTEST_SKIP() << "the sanitizers reserve far more address space than any limit tested";
  Scratch s;
  const Bytes input = threeBlocks();
  s.write("plain", input);
  ASSERT_EQ(s.run(torvane + " plain stream").status, 0);
  const Bytes stream = s.read("stream");
  // Standard output a regular file, coded in place, or that file appended
  // to, pumped.
  const struct {
    std::string program;
    const char* file;
    const Bytes& expected;
    std::string to;
  } runs[] = {{torvane, "plain", stream, ""}, {mellick, "stream", input, ""},
              {torvane, "plain", stream, " >>/dev/stdout"},
              {mellick, "stream", input, " >>/dev/stdout"}};
  for (const auto& r : runs) {
    SCOPED_TRACE(r.program + r.to);
    auto run = [&](std::size_t kib, const char* threads) {
      return s.run(limited(kib, r.program + " " + threads + " " + r.file + r.to));
    };
    std::size_t fails = 0, works = 512 * 1024;
    ASSERT_EQ(run(works, "-T1").status, 0);
    while (works - fails > 256) {
      const std::size_t mid = (fails + works) / 2;
      (run(mid, "-T1").status == 0 ? works : fails) = mid;
    }
    const Outcome one = run(works, "-T1");
    for (const std::size_t more : above) {
      for (const char* threads : {"-T8", "-T0"}) {
        SCOPED_TRACE(::testing::Message() << "ulimit -v " << works + more / 1024 << " " << threads);
        const Outcome o = run(works + more / 1024, threads);
        EXPECT_EQ(o.status, 0) << o.err;
        EXPECT_TRUE(o.out == r.expected) << "other bytes";
        EXPECT_EQ(o.err, one.err) << "other messages";
      }
    }
  }
}

// The memory that a worker takes at least, beside its stack: a context and
// two blocks in flight, each a block in (and decoding, out).
std::size_t workerMemory(bool encode) {
  return encode ? st4_encoder_memory(full) + 2 * full : st4_decoder_memory(full) + 4 * full;
}

// The most workers that count threads may have under a data limit of limit
// bytes: a quarter of it, shared out. One thread is the caller's alone.
std::size_t workersUnder(bool encode, std::size_t limit) {
  const std::size_t threads = limit / 4 / workerMemory(encode);
  return threads <= 1 ? 0 : threads;
}

// The most workers that a stream of threads 0 runs with, seen from its block
// callbacks, in a child process whose data (heap and private mappings) is
// held to limit bytes, or is free with 0; 255 when the stream does not code
// src to expected.
int autoWorkers(bool encode, const Bytes& src, const Bytes& expected, std::size_t limit) {
  Bytes out(expected.size());
  const pid_t pid = fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    const rlimit r = {limit, limit};
    if (limit > 0 && setrlimit(RLIMIT_DATA, &r) != 0) _exit(254);
    st4_stream* const s = encode ? st4_encode_stream_create(0) : st4_decode_stream_create(0);
    if (!s) _exit(255);
    std::size_t most = 0;
    st4_stream_set_callback(
        s,
        [](const st4_block_info*, void* opaque) {
          std::size_t& m = *static_cast<std::size_t*>(opaque);
          m = std::max(m, threadsOf(getpid()) - 1);
        },
        &most);
    st4_in_buffer in = {src.data(), src.size(), 0};
    st4_out_buffer to = {out.data(), out.size(), 0};
    int result;
    do result = st4_stream_code(s, &to, &in, ST4_END);
    while (result == ST4_OK);
    st4_stream_free(s);
    _exit(result == ST4_DONE && to.pos == out.size() && out == expected ? static_cast<int>(most)
                                                                          : 255);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Threads 0 (-T0) picks the count from the CPUs, lowered until the workers'
// memory fits a quarter of what the process may use: under a data limit of
// a few workers' memory, no more workers run than a quarter of it holds,
// and none at all where it holds one, in the library and in both programs.
TEST(Limits, AutomaticCountFitsTheMemoryLimit) {
  if (underAddressSanitizer || underThreadSanitizer)
    GTEST_SKIP() << "the sanitizers map far more than any limit tested";
  const Bytes input = threeBlocks();
  const Coded stream = encodeStream(input, 1);
  ASSERT_EQ(stream.result, ST4_OK);
  Scratch s;
  s.write("plain", concat({input, input}));
  s.write("stream", encodeStream(concat({input, input}), 1).bytes);
  for (const bool encode : {true, false}) {
    SCOPED_TRACE(encode ? "encoding" : "decoding");
    const Bytes& src = encode ? input : stream.bytes;
    const Bytes& expected = encode ? stream.bytes : input;
    const int free = autoWorkers(encode, src, expected, 0);
    ASSERT_NE(free, 255) << "threads 0 does not code the stream";
    if (free < 2) GTEST_SKIP() << "one CPU: threads 0 starts no worker anyway";
    for (const std::size_t shares : {6, 12}) {
      const std::size_t limit = shares * workerMemory(encode);
      const std::size_t most = workersUnder(encode, limit);
      SCOPED_TRACE(::testing::Message() << "data limited to " << limit / mib << " MiB, "
                                        << free << " workers without");
      // Too few CPUs here to see this limit lower the count.
      if (static_cast<std::size_t>(free) <= most) continue;
      const int library = autoWorkers(encode, src, expected, limit);
      ASSERT_NE(library, 255) << "threads 0 under the limit does not code the stream";
      EXPECT_LE(static_cast<std::size_t>(library), most) << "the library's workers";

      // A program in place, with the read of block 2 held, so that the run
      // waits with all its workers started.
      ChildSetup setup;
      setup.preload = BADDISK;
      const std::size_t record = ST4_TAIL_SIZE + full;
      setup.settings = {"HOLD_READ_AT=" + std::to_string(encode ? 2 * full : 1 + 2 * record),
                        "HELD_MARK=held"};
      ASSERT_EQ(s.run("rm -f held").status, 0);
      setup.dataLimit = static_cast<long long>(limit);
      const int out = open(s.path("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      const int err = open(s.path("err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      ASSERT_GE(out, 0);
      ASSERT_GE(err, 0);
      Child child({encode ? torvane : mellick, "-T0", encode ? "plain" : "stream"}, s.path("."),
                  out, err, setup);
      close(out);
      close(err);
      // Every worker is started once the read of block 2 waits.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      struct stat st {};
      while (stat(s.path("held").c_str(), &st) != 0 && child.wait(0) < 0 &&
             std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      const Bytes text = s.read("err");
      ASSERT_EQ(child.wait(0), -1) << std::string(text.begin(), text.end());
      EXPECT_LE(threadsOf(child.pid()) - 1, most) << "the program's workers";
    }
  }
}

// Where no thread can be had (RLIMIT_NPROC reached; root is not held to it,
// so root runs this as nobody), the caller's thread does every block.
TEST(Limits, NoThreadToBeHad) {
  if (underAddressSanitizer || underThreadSanitizer)
    GTEST_SKIP() << "the sanitizers' runtime starts threads of its own";
  Scratch s;
  ASSERT_EQ(chmod(s.path(".").c_str(), 0777), 0);
  const Bytes input = threeBlocks();
  s.write("plain", input);
  ASSERT_EQ(s.run(torvane + " plain stream").status, 0);
  const Bytes stream = s.read("stream");
  const std::string err = s.path("err");
  // Runs command (argv) as nobody when root, with no task left to start;
  // its output appended to, which the programs pump through, or not, which
  // they code in place.
  auto starved = [&](const std::vector<std::string>& argv, bool append = false) {
    const pid_t pid = fork();
    if (pid < 0) std::abort();
    if (pid == 0) {
      if (chdir(s.path(".").c_str()) != 0) _exit(126);
      const int out = open("out", O_WRONLY | O_CREAT | O_TRUNC | (append ? O_APPEND : 0), 0666);
      const int e = open("err", O_WRONLY | O_CREAT | O_TRUNC, 0666);
      if (out < 0 || e < 0 || dup2(out, 1) < 0 || dup2(e, 2) < 0) _exit(126);
      if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
        _exit(126);
      const rlimit one = {1, 1};
      if (setrlimit(RLIMIT_NPROC, &one) != 0) _exit(126);
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    Outcome o;
    o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    o.out = s.read("out");
    const Bytes text = s.read("err");
    o.err.assign(text.begin(), text.end());
    return o;
  };
  // The limit holds: this process could not start a thread under it.
  const Outcome probe = starved({"/bin/sh", "-c", "/bin/true & wait $!"});
  ASSERT_NE(probe.status, 0) << "RLIMIT_NPROC does not hold here";
  for (const char* threads : {"-T1", "-T4", "-T0"}) {
    for (const bool append : {false, true}) {
      SCOPED_TRACE(::testing::Message() << threads << (append ? " appending" : ""));
      Outcome o = starved({torvane, threads, "plain"}, append);
      EXPECT_EQ(o.status, 0) << o.err;
      EXPECT_TRUE(o.out == stream);
      o = starved({mellick, threads, "stream"}, append);
      EXPECT_EQ(o.status, 0) << o.err;
      EXPECT_TRUE(o.out == input);
    }
  }
  // The library in a process of its own under the same limit.
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0))
      _exit(126);
    const rlimit one = {1, 1};
    if (setrlimit(RLIMIT_NPROC, &one) != 0) _exit(126);
    Bytes encoded(stream.size()), decoded(input.size());
    for (const int threads : {1, 8, 0}) {
      if (codeWith(true, input, stream, encoded, threads) != 0 ||
          codeWith(false, stream, input, decoded, threads) != 0)
        _exit(1);
    }
    _exit(0);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

}  // namespace
