// Both programs under faults a process meets: files that cannot be opened,
// full or closed outputs, read and write errors in mid-stream, damaged
// streams and memory exhaustion. Each case checks the message, the status, and
// that no earlier output and no existing file was lost.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <csignal>
#include <map>
#include <set>

#include "blocksort.h"
#include "support.h"

namespace {

const std::string torvane = TORVANE;
const std::string mellick = MELLICK;
constexpr std::size_t full = torvane::blockSize;

Bytes prefix(const Bytes& data, std::size_t n) {
  return Bytes(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(std::min(n, data.size())));
}

// Two blocks, the second short, of text whose blocks the inverse restores.
Bytes twoBlocks() { return makeBlock(Kind::text, full + 5000, 21); }

Bytes streamOf(const Scratch& s, const Bytes& input) {
  s.write("forward.in", input);
  if (s.run(torvane + " forward.in forward.out").status != 0) std::abort();
  return s.read("forward.out");
}

struct Damage {
  const char* why;
  std::size_t at;        // offset of the damage in the stream
  bool truncate;         // cut the stream there, or else flip a bit of that byte
  std::size_t restored;  // input bytes that come out before the damaged block
};

// Every block before the damaged one is written in full, and the run ends
// with status 4 and one of mellick's two reports of damage.
TEST(Faults, DamagedStreamsAreReported) {
  const std::size_t second = 1 + 4 + full;  // offset of the second block record
  const Damage cases[] = {
      {"truncated inside the first payload", 1 + 4 + 1000, true, 0},
      {"truncated inside the second payload", second + 4 + 1000, true, full},
      {"flipped header byte", 0, false, 0},
      {"flipped tail byte of the first block", 1 + 2, false, 0},
      {"flipped tail byte of the second block", second + 1, false, full},
      {"flipped payload byte of the first block", 1 + 4 + 70000, false, 0},
  };
  Scratch s;
  const Bytes input = twoBlocks();
  const Bytes stream = streamOf(s, input);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Bytes damaged = c.truncate ? prefix(stream, c.at) : stream;
    if (!c.truncate) damaged[c.at] ^= 0x80;
    s.write("in", damaged);
    const Outcome o = s.run(mellick + " in");
    EXPECT_EQ(o.status, 4);
    EXPECT_TRUE(endsWith(o.err, "mellick: in: damaged stream\n") ||
                o.err.find("warning: contexts not cyclic!\n") != std::string::npos)
        << o.err;
    ASSERT_GE(o.out.size(), c.restored);
    EXPECT_TRUE(std::equal(o.out.begin(), o.out.begin() + static_cast<std::ptrdiff_t>(c.restored),
                           input.begin()))
        << "the blocks before the damage must be written";
  }
}

// A flipped payload byte can turn a stream into the stream of another input,
// which no reader can tell from the real one. Whatever mellick does not report
// as damaged must therefore be exactly such an input.
TEST(Faults, FlippedPayloadBytesAreReportedOrRestoreTheirOwnStream) {
  Scratch s;
  const Bytes input = twoBlocks();
  const Bytes stream = streamOf(s, input);
  const std::size_t payload2 = 1 + 4 + full + 4;
  for (std::size_t at = payload2; at < stream.size(); at += 613) {
    SCOPED_TRACE(::testing::Message() << "flipped byte at " << at);
    Bytes damaged = stream;
    damaged[at] ^= 0x01;
    s.write("in", damaged);
    const Outcome o = s.run(mellick + " in out");
    ASSERT_GE(s.read("out").size(), full);
    EXPECT_EQ(prefix(s.read("out"), full), prefix(input, full));
    if (o.status == 0) {
      ASSERT_EQ(s.run(torvane + " out again").status, 0);
      EXPECT_EQ(s.read("again"), damaged) << "status 0 for a stream of no input";
    } else {
      EXPECT_EQ(o.status, 4) << o.err;
    }
  }
}

// Runs command as Scratch::run does, with standard input a socket that
// delivers data and then fails: a socket closed while data it was sent lies
// unread resets its peer, which reads what is queued for it and then gets
// ECONNRESET.
Outcome runWithFailingInput(const Scratch& s, const std::string& command, const Bytes& data) {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) std::abort();
  const std::uint8_t unread = 0;
  if (write(ends[1], &unread, 1) != 1) std::abort();
  const std::string line = "cd '" + s.path(".") + "' && { " + command + " ; } >.stdout 2>.stderr";
  const pid_t child = fork();
  if (child < 0) std::abort();
  if (child == 0) {
    dup2(ends[1], 0);
    close(ends[0]);
    close(ends[1]);
    execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(ends[1]);
  for (std::size_t at = 0; at < data.size();) {
    const ssize_t sent = send(ends[0], data.data() + at, data.size() - at, MSG_NOSIGNAL);
    if (sent <= 0) break;  // the program stopped reading
    at += static_cast<std::size_t>(sent);
  }
  close(ends[0]);
  int raw = 0;
  waitpid(child, &raw, 0);
  Outcome o;
  o.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  o.out = s.read(".stdout");
  const Bytes err = s.read(".stderr");
  o.err.assign(err.begin(), err.end());
  return o;
}

struct MidStream {
  const char* why;
  std::string command;
  Bytes data;      // what the program reads
  Bytes expected;  // what must be in its output by then
  std::string message;
};

TEST(Faults, ReadErrorInTheMiddleOfTheInput) {
  Scratch s;
  const Bytes input = twoBlocks();
  const Bytes stream = streamOf(s, input);
  s.write("first", prefix(input, full));
  ASSERT_EQ(s.run(torvane + " first first.out").status, 0);
  const MidStream cases[] = {
      {"torvane", torvane, input, s.read("first.out"),
       "torvane: stdin: Connection reset by peer\n"},
      {"mellick", mellick, prefix(stream, 1 + 4 + full + 4 + 1000), prefix(input, full),
       "mellick: stdin: Connection reset by peer\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const Outcome o = runWithFailingInput(s, c.command, c.data);
    EXPECT_EQ(o.status, 3);
    EXPECT_TRUE(endsWith(o.err, c.message)) << o.err;
    EXPECT_EQ(o.out, c.expected) << "the blocks read before the error must be written";
  }
}

// A file size limit, with SIGXFSZ ignored, makes a write fail with EFBIG once
// the output reaches it.
TEST(Faults, WriteErrorInTheMiddleOfTheOutput) {
  constexpr std::size_t limit = 1 << 20;
  Scratch s;
  const Bytes input = twoBlocks();
  const Bytes stream = streamOf(s, input);
  const std::string limited =
      "( ulimit -f " + std::to_string(limit / 512) + " && trap '' XFSZ && exec ";
  const MidStream cases[] = {
      {"torvane", torvane, input, prefix(stream, limit), "torvane: out: File too large\n"},
      {"mellick", mellick, stream, prefix(input, limit), "mellick: out: File too large\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    s.write("in", c.data);
    const Outcome o = s.run(limited + c.command + " in out )");
    EXPECT_EQ(o.status, 3);
    EXPECT_TRUE(endsWith(o.err, c.message)) << o.err;
    EXPECT_EQ(s.read("out"), c.expected) << "what was written must be the start of the output";
  }
}

// The dynamic loader ends with 127 when it cannot map the libraries.
bool couldNotLoad(const Outcome& o) { return o.status == 127 && o.out.empty(); }

std::string underLimit(std::size_t kib, const std::string& command) {
  return "( ulimit -v " + std::to_string(kib) + " && exec " + command + " )";
}

struct Starved {
  const char* why;
  std::string command;
  std::map<std::string, int> endings;  // stderr and status of each out-of-memory ending
  Bytes output;                        // stdout once there is memory enough
};

// Under every limit on its address space a program either cannot be loaded,
// or ends with one of its out-of-memory messages and statuses and nothing on
// its output, or does its work. From the smallest limit at which it loads,
// where not even the C++ runtime's own reserve can be had, the limits rise
// in steps smaller than any buffer, so that each allocation is the one that
// fails at some step.
TEST(Faults, MemoryExhaustion) {
  if (underAddressSanitizer)
    GTEST_SKIP() << "AddressSanitizer reserves far more address space than any limit tested";
  Scratch s;
  const Bytes input = twoBlocks();
  const Bytes stream = streamOf(s, input);
  s.write("plain", input);
  s.write("stream", stream);
  const std::string processing = "Processing " + std::to_string(full) + " bytes\n";
  const std::string announced = "Performing inverse ST4 on stream to stdout\n";
  const Starved cases[] = {
      {"torvane", torvane + " plain",
       {{"", 1}, {"Performing ST4 on plain to stdout\n" + processing, 1}}, stream},
      {"mellick", mellick + " stream",
       {{announced + "error allocating buffer", 2},
        {announced + processing + "error allocating translation vector", 2}},
       input},
  };
  constexpr std::size_t most = 256 * 1024;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::size_t fails = 0, loads = most;
    while (loads - fails > 1) {
      const std::size_t mid = (fails + loads) / 2;
      (couldNotLoad(s.run(underLimit(mid, c.command))) ? fails : loads) = mid;
    }
    ASSERT_LT(loads, most) << "does not load even with " << most << " KiB";
    std::set<std::string> seen;
    bool done = false;
    for (std::size_t kib = loads; !done && kib < most; kib += kib < loads + 1024 ? 16 : 256) {
      SCOPED_TRACE(::testing::Message() << "ulimit -v " << kib);
      const Outcome o = s.run(underLimit(kib, c.command));
      if (o.status == 0) {
        EXPECT_EQ(o.out, c.output);
        done = true;
      } else if (c.endings.count(o.err)) {
        EXPECT_EQ(o.status, c.endings.at(o.err)) << o.err;
        EXPECT_TRUE(o.out.empty());
        seen.insert(o.err);
      } else {
        EXPECT_TRUE(couldNotLoad(o)) << "status " << o.status << ", " << o.err;
      }
    }
    EXPECT_TRUE(done) << "never succeeds";
    for (const auto& ending : c.endings)
      EXPECT_EQ(seen.count(ending.first), 1u) << "never seen: " << ending.first;
  }
}

}  // namespace
