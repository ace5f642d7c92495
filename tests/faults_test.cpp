// Both programs under faults a process meets: files that cannot be opened,
// full or closed outputs, read and write errors in mid-stream, signals,
// damaged streams and memory exhaustion. Each case checks the message, the
// status, and what is left under the output's name.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "framing.h"
#include "support.h"

namespace {

const std::string torvane = TORVANE;
const std::string mellick = MELLICK;
constexpr std::size_t full = st4::blockSize;
// The length of the first record of a stream of full blocks, header included.
constexpr std::size_t firstRecord = 1 + st4::tailLength + full;

std::string textOf(const Bytes& data) { return std::string(data.begin(), data.end()); }

bool exists(const std::string& path) {
  struct stat st {};
  return lstat(path.c_str(), &st) == 0;
}

bool hasBytes(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && st.st_size > 0;
}

// Polls until ready() holds, the child has ended or half a minute has passed.
template <typename Ready>
void waitUntil(Child& child, Ready ready) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!ready() && child.wait(0) < 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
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
// with status 4 and one of mellick's reports of damage: "damaged stream" (or
// "not a transformed stream" for a first byte that is no header byte) with
// nothing of the damaged block or after it, or the warning after a block
// written whole. A named output keeps the same bytes.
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
    if (endsWith(o.err, "mellick: in: damaged stream\n") ||
        endsWith(o.err, "mellick: in: not a transformed stream\n")) {
      EXPECT_TRUE(o.out == prefix(input, c.restored))
          << "the blocks before the damage, and no more";
    } else {
      EXPECT_NE(o.err.find("warning: contexts not cyclic!\n"), std::string::npos) << o.err;
      ASSERT_GE(o.out.size(), c.restored);
      EXPECT_TRUE(prefix(o.out, c.restored) == prefix(input, c.restored))
          << "the blocks before the damage must be written";
    }
    // A named output is opened only when there are bytes to write.
    s.write("named", bytes("keep"));
    EXPECT_EQ(s.run(mellick + " in named").status, 4);
    EXPECT_TRUE(s.read("named") == (o.out.empty() ? bytes("keep") : o.out))
        << "a named output keeps what was restored";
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

// Runs argv in s with data on its standard input and stdout and stderr in
// files (stdout in stdoutName); closes the input once all is sent or the
// program stops reading.
Outcome runFed(const Scratch& s, const std::vector<std::string>& argv, const Bytes& data,
               const ChildSetup& setup, const std::string& stdoutName = ".stdout") {
  const int out = open(s.path(stdoutName).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int err = open(s.path(".stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out < 0 || err < 0) std::abort();
  Outcome o;
  {
    Child child(argv, s.path("."), out, err, setup);
    close(out);
    close(err);
    child.feed(data);
    child.closeInput();
    o.status = child.wait(60);
  }
  o.out = s.read(stdoutName);
  const Bytes text = s.read(".stderr");
  o.err.assign(text.begin(), text.end());
  return o;
}

struct MidStream {
  const char* why;
  std::string program;
  std::vector<std::string> arguments;  // after the thread count
  Bytes data;                          // what the program reads
  std::string output;                  // where it writes: ".stdout" or a named file
  bool kept;                           // whether the output keeps what was written
  Bytes expected;                      // what was written by then
  std::string message;
};

void expectMidStreamFailure(const Scratch& s, const MidStream& c, const Outcome& o) {
  EXPECT_EQ(o.status, 3) << (o.status == -1 ? "it did not end" : "");
  EXPECT_TRUE(endsWith(o.err, c.message)) << o.err;
  if (c.kept) {
    EXPECT_TRUE(s.read(c.output) == c.expected) << "what was written must stay, and no more";
  } else {
    EXPECT_FALSE(exists(s.path(c.output))) << "torvane must remove a partial stream";
  }
}

// Runs each case with one worker thread and with four.
template <std::size_t N>
void expectMidStreamFailures(const Scratch& s, const MidStream (&cases)[N],
                             const ChildSetup& setup) {
  for (const auto& c : cases) {
    for (const char* threads : {"-T1", "-T4"}) {
      SCOPED_TRACE(::testing::Message() << c.why << " " << threads);
      std::vector<std::string> argv = {c.program, threads};
      argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
      expectMidStreamFailure(s, c, runFed(s, argv, c.data, setup));
    }
  }
}

// The input is a socket that delivers the data and then fails; what went to
// stdout stays. (A socket cannot be opened by name, so the input cannot be
// named, and so neither can the output.)
TEST(Faults, ReadErrorInTheMiddleOfTheInput) {
  Scratch s;
  const Bytes input = twoBlocks();
  const Bytes stream = streamOf(s, input);
  const std::string reset = ": Connection reset by peer\n";
  const MidStream cases[] = {
      {"torvane",
       torvane,
       {},
       input,
       ".stdout",
       true,
       prefix(stream, firstRecord),
       "torvane: stdin" + reset},
      {"mellick",
       mellick,
       {},
       prefix(stream, firstRecord + 4 + 1000),
       ".stdout",
       true,
       prefix(input, full),
       "mellick: stdin" + reset},
  };
  ChildSetup setup;
  setup.resetInput = true;
  expectMidStreamFailures(s, cases, setup);
}

// A file size limit makes a write fail with EFBIG once the output reaches it.
TEST(Faults, WriteErrorInTheMiddleOfTheOutput) {
  constexpr std::size_t limit = 1 << 20;
  Scratch s;
  const Bytes input = twoBlocks();
  const Bytes stream = streamOf(s, input);
  s.write("plain", input);
  s.write("stream", stream);
  const MidStream cases[] = {
      {"torvane to stdout",
       torvane,
       {"plain"},
       {},
       ".stdout",
       true,
       prefix(stream, limit),
       "torvane: stdout: File too large\n"},
      {"torvane to a named output",
       torvane,
       {"plain", "out"},
       {},
       "out",
       false,
       {},
       "torvane: out: File too large\n"},
      {"mellick to stdout",
       mellick,
       {"stream"},
       {},
       ".stdout",
       true,
       prefix(input, limit),
       "mellick: stdout: File too large\n"},
      {"mellick to a named output",
       mellick,
       {"stream", "out"},
       {},
       "out",
       true,
       prefix(input, limit),
       "mellick: out: File too large\n"},
  };
  ChildSetup setup;
  setup.fileSizeLimit = limit;
  expectMidStreamFailures(s, cases, setup);
}

// A file system of its own, of the given size, under s: a tmpfs, where this
// process may mount one.
class SmallDisk {
 public:
  SmallDisk(const Scratch& s, const char* size) : dir_(s.path("disk")) {
    mounted_ = s.run("mkdir disk && mount -t tmpfs -o size=" + std::string(size) +
                     " st4test disk 2>/dev/null")
                   .status == 0;
  }
  ~SmallDisk() {
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  bool mounted() const { return mounted_; }

 private:
  std::string dir_;
  bool mounted_ = false;
};

// A disk that says it has no room left and can reserve none: every write
// ahead of an earlier one waits for its turn.
ChildSetup nearlyFull() {
  ChildSetup setup;
  setup.preload = BADDISK;
  setup.settings = {"NO_FALLOCATE=1"};
  return setup;
}

// A full device used to keep less at more threads: mellick into a 12 MiB
// tmpfs left 12,582,912 bytes at -T1 but 8,388,608 at -T4, as the later
// blocks that the workers wrote first took the room of earlier ones. Every
// thread count must leave what a run in order leaves, also where no room
// can be reserved ahead.
TEST(Faults, FullDeviceKeepsTheSameForEveryThreadCount) {
  Scratch s;
  const SmallDisk disk(s, "12m");
  if (!disk.mounted()) GTEST_SKIP() << "no tmpfs can be mounted here";
  const Bytes input = makeBlock(Kind::text, 8 * full + 1000, 24);
  const Bytes stream = streamOf(s, input);
  s.write("plain", input);
  s.write("stream", stream);
  // A named output that exists is written over: its blocks are the run's
  // room too.
  const Bytes before(4 * full, 0xA5);
  const struct {
    std::string program;
    std::vector<std::string> arguments;
    const Bytes& whole;   // all that the run would write
    std::string message;  // the end of standard error
    bool existing;        // whether the output holds before at the start
  } runs[] = {
      {torvane, {"plain"}, stream, "torvane: stdout: No space left on device\n", false},
      {mellick, {"stream"}, input, "mellick: stdout: No space left on device\n", false},
      {mellick, {"stream", "disk/named"}, input, "mellick: disk/named: No space left on device\n",
       false},
      {mellick, {"stream", "disk/named"}, input, "mellick: disk/named: No space left on device\n",
       true},
  };
  for (const auto& r : runs) {
    const std::string left = r.arguments.size() > 1 ? r.arguments[1] : "disk/out";
    Bytes inOrder;
    for (const bool reserving : {true, false}) {
      for (const char* threads : {"-T1", "-T2", "-T4"}) {
        SCOPED_TRACE(::testing::Message() << r.program << " " << threads << " to " << left
                                          << (reserving ? "" : ", no fallocate")
                                          << (r.existing ? ", written over" : ""));
        std::vector<std::string> argv = {r.program, threads};
        argv.insert(argv.end(), r.arguments.begin(), r.arguments.end());
        ASSERT_EQ(s.run("rm -f disk/out disk/named").status, 0);
        if (r.existing) s.write(left, before);
        const Outcome o =
            runFed(s, argv, {}, reserving ? ChildSetup{} : nearlyFull(), "disk/out");
        EXPECT_EQ(o.status, 3);
        EXPECT_TRUE(endsWith(o.err, r.message)) << o.err;
        const Bytes kept = s.read(left);
        EXPECT_GT(kept.size(), 11 * (std::size_t{1} << 20)) << "the device was not filled";
        EXPECT_TRUE(kept == prefix(r.whole, kept.size())) << "not a prefix of the output";
        if (inOrder.empty()) inOrder = kept;
        EXPECT_EQ(kept.size(), inOrder.size()) << "other bytes than -T1 leaves";
      }
    }
  }
}

// Writes input as "plain", its stream as "stream", and the stream with an
// absent context in block 2 (no text has four 0xFF bytes) as "damaged";
// returns the stream.
Bytes writeStreams(Scratch& s, const Bytes& input) {
  const Bytes stream = streamOf(s, input);
  Bytes damaged = stream;
  std::fill_n(damaged.begin() + firstRecord + (4 + full), 4, 0xFF);
  s.write("plain", input);
  s.write("stream", stream);
  s.write("damaged", damaged);
  return stream;
}

// Writes that wait for their turn must not wait for a block that never comes:
// one that is damaged, or whose read failed. The read of block 2 waits a
// moment, so that the blocks after it are done and waiting to be written
// when it comes and fails. Each run ends as it does with room reserved, and
// a good run gives all its bytes.
TEST(Faults, WritesWaitingForTheirTurnEnd) {
  Scratch s;
  const Bytes input = makeBlock(Kind::text, 6 * full + 1000, 25);
  const Bytes stream = writeStreams(s, input);
  const std::size_t record = 4 + full;
  const auto delayed = [](std::size_t at) {
    ChildSetup setup = nearlyFull();
    setup.settings.insert(setup.settings.end(), {"HOLD_READ_AT=" + std::to_string(at),
                                                 "HELD_MARK=held", "RELEASE_MARK=release"});
    return setup;
  };
  ChildSetup failingRead = delayed(2 * full);
  failingRead.settings.push_back("FAIL_READ_AT=" + std::to_string(2 * full));
  const struct {
    const char* why;
    std::string program;
    const char* in;
    ChildSetup setup;
    int status;
    Bytes out;
    std::string message;  // the end of standard error
  } cases[] = {
      {"torvane, a good run", torvane, "plain", nearlyFull(), 0, stream, "done\n"},
      {"mellick, a good run", mellick, "stream", nearlyFull(), 0, input, "done\n"},
      {"mellick, block 2 damaged", mellick, "damaged", delayed(firstRecord + record), 4,
       prefix(input, 2 * full), "mellick: damaged: damaged stream\n"},
      {"torvane, the read of block 2 failed", torvane, "plain", failingRead, 3,
       prefix(stream, firstRecord + record), "torvane: plain: Input/output error\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    ASSERT_EQ(s.run("rm -f held release").status, 0);
    const bool holds = c.setup.settings.size() > 1;
    std::thread releaser([&] {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      while (holds && !exists(s.path("held")) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      if (holds) std::this_thread::sleep_for(std::chrono::milliseconds(300));
      s.write("release", {});
    });
    const Outcome o = runFed(s, {c.program, "-T4", c.in}, {}, c.setup);
    releaser.join();
    EXPECT_EQ(o.status, c.status) << (o.status == -1 ? "it did not end" : o.err);
    EXPECT_TRUE(endsWith(o.err, c.message)) << o.err;
    EXPECT_TRUE(o.out == c.out) << o.out.size() << " bytes, not " << c.out.size();
  }
}

// A named output that exists is written over where it stands rather than
// emptied at the open, and must end as if it had been: a good run leaves its
// output alone, a failed one what it wrote before the failure (torvane
// nothing), and never a byte of the file before past them, which is longer
// than any of these outputs.
TEST(Faults, AnOutputWrittenOverKeepsNothingOfTheFileBefore) {
  Scratch s;
  const Bytes input = makeBlock(Kind::text, 4 * full + 1000, 27);
  const Bytes stream = writeStreams(s, input);
  const std::size_t block2 = firstRecord + 4 + full;  // where block 2's record starts
  const auto failingRead = [](std::size_t at) {
    ChildSetup setup;
    setup.preload = BADDISK;
    setup.settings = {"FAIL_READ_AT=" + std::to_string(at)};
    return setup;
  };
  ChildSetup limited;
  limited.fileSizeLimit = 2 * full + 1000;
  const struct {
    const char* why;
    std::string program;
    const char* in;
    ChildSetup setup;
    int status;
    bool kept;       // whether the output stays
    Bytes expected;  // what it holds then
  } cases[] = {
      {"torvane, a good run", torvane, "plain", {}, 0, true, stream},
      {"mellick, a good run", mellick, "stream", {}, 0, true, input},
      {"mellick, block 2 damaged", mellick, "damaged", {}, 4, true, prefix(input, 2 * full)},
      {"mellick, the read of block 2 failed", mellick, "stream", failingRead(block2), 3, true,
       prefix(input, 2 * full)},
      {"mellick, the file size limit in block 2", mellick, "stream", limited, 3, true,
       prefix(input, 2 * full + 1000)},
      {"torvane, the read of block 2 failed", torvane, "plain", failingRead(2 * full), 3, false,
       {}},
  };
  const Bytes before(input.size() + 3 * full, 0xA5);
  for (const auto& c : cases) {
    for (const char* threads : {"-T1", "-T4"}) {
      SCOPED_TRACE(::testing::Message() << c.why << " " << threads);
      s.write("out", before);
      const Outcome o = runFed(s, {c.program, threads, c.in, "out"}, {}, c.setup);
      EXPECT_EQ(o.status, c.status) << o.err;
      if (c.kept) {
        EXPECT_TRUE(s.read("out") == c.expected)
            << s.read("out").size() << " bytes, not " << c.expected.size();
      } else {
        EXPECT_FALSE(exists(s.path("out"))) << "torvane must remove a partial stream";
      }
    }
  }
}

// A file system may report a lost write only when the file is closed: torvane
// then removes what it wrote, and mellick keeps the blocks it restored, as
// after any other write error.
TEST(Faults, FailedCloseOfTheOutput) {
  Scratch s;
  const Bytes input = twoBlocks();
  const Bytes stream = streamOf(s, input);
  s.write("plain", input);
  s.write("stream", stream);
  const std::string failed = ": Input/output error\n";
  const MidStream cases[] = {
      {"torvane", torvane, {"plain", "out"}, {}, "out", false, {}, "torvane: out" + failed},
      {"mellick", mellick, {"stream", "out"}, {}, "out", true, input, "mellick: out" + failed},
  };
  ChildSetup setup;
  setup.preload = FAILCLOSE;
  expectMidStreamFailures(s, cases, setup);
}

// A named output that is a symbolic link: what a failed run removes is the
// file the link leads to, which holds the partial stream; the link stays.
TEST(Faults, FailedRunThroughALinkRemovesTheFileItLeadsTo) {
  Scratch s;
  s.write("plain", twoBlocks());
  ChildSetup setup;
  setup.fileSizeLimit = 1 << 20;
  for (const char* threads : {"-T1", "-T4"}) {
    SCOPED_TRACE(threads);
    s.write("file", bytes("keep"));
    unlink(s.path("link").c_str());
    ASSERT_EQ(symlink("file", s.path("link").c_str()), 0);
    const Outcome o = runFed(s, {torvane, threads, "plain", "link"}, {}, setup);
    EXPECT_EQ(o.status, 3);
    EXPECT_TRUE(endsWith(o.err, "torvane: link: File too large\n")) << o.err;
    struct stat st {};
    EXPECT_TRUE(lstat(s.path("link").c_str(), &st) == 0 && S_ISLNK(st.st_mode)) << "the link must stay";
    EXPECT_FALSE(exists(s.path("file"))) << "the partial stream must go";
  }
}

// An output that is a device rather than a file of the run's own is not the
// program's to remove when the run fails. Making a device node needs root.
TEST(Faults, DeviceOutputsAreNotRemoved) {
  for (const std::string& program : {torvane, mellick}) {
    SCOPED_TRACE(program);
    Scratch s;
    if (s.run("mknod full c 1 7 && mknod null c 1 3 && printf x > null").status != 0)
      GTEST_SKIP() << "cannot make device nodes here";
    const Bytes input = twoBlocks();
    s.write("in", program == torvane ? input : streamOf(s, input));
    const Outcome o = s.run(program + " in full");
    EXPECT_EQ(o.status, 3);
    EXPECT_TRUE(endsWith(o.err, "full: No space left on device\n")) << o.err;
    EXPECT_TRUE(exists(s.path("full"))) << "the device node was removed";

    // A signal while the device is open: the run waits for the rest of the input.
    const int err = open(s.path(".stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(err, 0);
    {
      Child child({program, "/dev/stdin", "null"}, s.path("."), err, err);
      close(err);
      ASSERT_TRUE(child.feed(prefix(s.read("in"), firstRecord + 1000)));
      waitUntil(child, [&] { return endsWith(textOf(s.read(".stderr")), "done\n"); });
      // The block's messages come just before its bytes go out.
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      kill(child.pid(), SIGTERM);
      EXPECT_EQ(child.wait(10), 128 + SIGTERM);
    }
    EXPECT_TRUE(exists(s.path("null"))) << "the device node was removed";
  }
}

// The input of a run that a signal ends: enough for the first block to go
// out, and then either more blocks for as long as the program reads them
// (busy) or nothing, with the input left open (waiting).
struct Feed {
  Bytes head;    // sent first
  Bytes repeat;  // then sent again and again when busy
};

Feed feedFor(const std::string& program) {
  const Bytes block = makeBlock(Kind::text, full, 31);
  if (program == torvane) return {block, block};
  Scratch s;
  const Bytes stream = streamOf(s, block);
  const Bytes record(stream.begin() + 1, stream.end());
  Bytes head = stream;
  head.insert(head.end(), record.begin(), record.end());
  return {head, record};
}

struct Signalled {
  int status;       // -1: still running after the signal
  bool outputLeft;  // whether the output exists
  Bytes output;
};

// Runs program -Tn /dev/stdin output, its stdout and stderr on err, which it
// closes; calls strike once the output has bytes (or, when early, after a
// moment with less than a block sent) and waits for the end.
Signalled runStruck(const Scratch& s, const std::string& program, const char* threads,
                    const std::string& output, int err, bool busy, bool early,
                    const std::function<void(Child&)>& strike, const ChildSetup& setup) {
  const Feed feed = feedFor(program);
  Child child({program, threads, "/dev/stdin", output}, s.path("."), err, err, setup);
  close(err);
  std::atomic<bool> stop{false};
  std::thread feeder([&] {
    if (early) {
      child.feed(feed.head.data(), 1000);
      return;
    }
    if (!child.feed(feed.head)) return;
    while (busy && !stop && child.feed(feed.repeat)) {
    }
  });
  if (early) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  } else {
    waitUntil(child, [&] { return hasBytes(s.path(output)); });
  }
  strike(child);
  Signalled r;
  r.status = child.wait(5);
  stop = true;
  if (r.status < 0) kill(child.pid(), SIGKILL);
  child.wait(10);
  feeder.join();
  r.outputLeft = exists(s.path(output));
  r.output = s.read(output);
  return r;
}

// runStruck with the output out, stderr discarded, and sig as the strike.
Signalled runSignalled(const Scratch& s, const std::string& program, const char* threads, int sig,
                       bool busy, bool early, const ChildSetup& setup = {}) {
  return runStruck(s, program, threads, "out", open("/dev/null", O_WRONLY | O_CLOEXEC), busy,
                   early, [sig](Child& child) { kill(child.pid(), sig); }, setup);
}

// SIGINT, SIGTERM, SIGHUP and the other signals sent to end a process end a
// run at once, as the signal, and take a named output with them; an existing
// output that the run had not yet opened stays as it was.
TEST(Faults, SignalsRemoveTheNamedOutput) {
  for (const std::string& program : {torvane, mellick}) {
    for (const int sig : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGALRM}) {
      for (const char* threads : {"-T1", "-T4"}) {
        for (const bool busy : {false, true}) {
          SCOPED_TRACE(::testing::Message() << program << " " << threads << " signal " << sig
                                            << (busy ? " while busy" : " while waiting for input"));
          Scratch s;
          const Signalled r = runSignalled(s, program, threads, sig, busy, false);
          EXPECT_EQ(r.status, 128 + sig) << (r.status == -1 ? "it did not end" : "");
          EXPECT_FALSE(r.outputLeft) << "the partial output must be removed";
        }
      }
      SCOPED_TRACE(::testing::Message() << program << " signal " << sig << " before any output");
      Scratch s;
      s.write("out", bytes("keep"));
      const Signalled r = runSignalled(s, program, "-T2", sig, false, true);
      EXPECT_EQ(r.status, 128 + sig) << (r.status == -1 ? "it did not end" : "");
      EXPECT_EQ(r.output, bytes("keep")) << "an output not yet opened must stay as it was";
    }
  }
}

// Standard output a regular file and the input a named one, the workers
// read, transform and write their blocks in place, later ones before earlier
// ones. A signal that ends the run used to leave the holes of the blocks not
// yet written: with block 1's read held, torvane left a full-length stream
// whose record 1 was zeros, which mellick restored with status 0, and mellick
// left a file with a hole of a block. What stays must be the whole records
// before the first hole, and what mellick restores from torvane's a prefix
// of the input.
TEST(Faults, SignalLeavesNoHoleInStandardOutput) {
  Scratch s;
  const Bytes input = makeBlock(Kind::text, 5 * full + 1000, 23);
  const Bytes stream = streamOf(s, input);
  s.write("plain", input);
  s.write("stream", stream);
  const struct {
    std::string program;
    const char* in;
    std::size_t heldAt;  // where block 1's input starts
    const Bytes& whole;  // all that the run writes
    std::size_t first;   // the length of its first record
  } runs[] = {{torvane, "plain", full, stream, firstRecord},
              {mellick, "stream", firstRecord, input, full}};
  for (const auto& r : runs) {
    for (const int sig : {SIGTERM, SIGINT, SIGHUP}) {
      for (const char* threads : {"-T1", "-T4"}) {
        SCOPED_TRACE(::testing::Message() << r.program << " " << threads << " signal " << sig);
        ChildSetup held;
        held.preload = BADDISK;
        held.settings = {"HOLD_READ_AT=" + std::to_string(r.heldAt), "HELD_MARK=held"};
        ASSERT_EQ(s.run("rm -f held").status, 0);
        const int out = open(s.path("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int err = open("/dev/null", O_WRONLY | O_CLOEXEC);
        ASSERT_GE(out, 0);
        ASSERT_GE(err, 0);
        Child child({r.program, threads, r.in}, s.path("."), out, err, held);
        close(out);
        close(err);
        // Block 0 is out once block 1's read waits; with workers, the blocks
        // after 1 are all written too, the last among them.
        const std::size_t written = std::string(threads) == "-T1" ? r.first : r.whole.size();
        struct stat st {};
        waitUntil(child, [&] {
          return exists(s.path("held")) && stat(s.path("out").c_str(), &st) == 0 &&
                 static_cast<std::size_t>(st.st_size) >= written;
        });
        ASSERT_EQ(child.wait(0), -1) << "it ended before the signal";
        kill(child.pid(), sig);
        EXPECT_EQ(child.wait(10), 128 + sig);
        EXPECT_TRUE(s.read("out") == prefix(r.whole, r.first))
            << "left " << s.read("out").size() << " bytes, not the first record alone";
        if (r.program == torvane) {
          const Outcome restored = s.run(mellick + " out restored");
          EXPECT_TRUE(s.read("restored") == prefix(input, s.read("restored").size()))
              << "restored to bytes that are not a prefix of the input: " << restored.err;
        }
      }
    }
  }
}

// SIGPIPE and SIGXFSZ at their default actions end a run as the signals
// above do. They used to end the process with the output left behind: a
// stream cut at a record boundary, which mellick restored to a shorter input
// with status 0. Ignored at start, SIGPIPE stays ignored, and the write it
// would have ended fails.
TEST(Faults, PipeAndFileSizeSignalsRemoveTheNamedOutput) {
  Scratch s;
  const Bytes input = twoBlocks();
  s.write("plain", input);
  s.write("stream", streamOf(s, input));
  ChildSetup limited;
  limited.fileSizeLimit = 1 << 20;
  limited.fileSizeSignal = true;
  ChildSetup ignoring;
  ignoring.ignored = {SIGPIPE};
  for (const std::string& program : {torvane, mellick}) {
    const std::string name = program == torvane ? "torvane" : "mellick";
    const char* const in = program == torvane ? "plain" : "stream";
    for (const char* threads : {"-T1", "-T4"}) {
      SCOPED_TRACE(::testing::Message() << name << " " << threads);
      {
        SCOPED_TRACE("the reader of standard error goes away");
        int err[2];
        ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
        const Signalled r = runStruck(s, program, threads, "out", err[1], true, false,
                                      [&](Child&) { close(err[0]); }, {});
        EXPECT_EQ(r.status, 128 + SIGPIPE) << (r.status == -1 ? "it did not end" : "");
        EXPECT_FALSE(r.outputLeft) << "the partial output must be removed";
      }
      {
        SCOPED_TRACE("the output reaches the file size limit");
        const Outcome o = runFed(s, {program, threads, in, "out"}, {}, limited);
        EXPECT_EQ(o.status, 128 + SIGXFSZ) << o.err;
        EXPECT_FALSE(exists(s.path("out"))) << "the partial output must be removed";
      }
      {
        SCOPED_TRACE("SIGPIPE ignored, standard output a pipe that no one reads");
        int out[2];
        ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
        close(out[0]);
        const int err = open(s.path(".stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                             0644);
        ASSERT_GE(err, 0);
        {
          Child child({program, threads, in}, s.path("."), out[1], err, ignoring);
          close(out[1]);
          close(err);
          EXPECT_EQ(child.wait(30), 3);
        }
        EXPECT_TRUE(endsWith(textOf(s.read(".stderr")), name + ": stdout: Broken pipe\n"))
            << textOf(s.read(".stderr"));
      }
    }
  }
}

// In place, a block after the first is written by a worker, which holds
// every signal: its write past the file size limit fails with EFBIG alone,
// and the program must raise SIGXFSZ itself, so that the run ends as when
// the main thread's write raises it. The named output is then removed; on
// standard output, what stays are the whole records before the limit.
TEST(Faults, FileSizeSignalInAWorkersBlock) {
  Scratch s;
  const Bytes input = makeBlock(Kind::text, 4 * full + 1000, 26);
  const Bytes stream = streamOf(s, input);
  s.write("plain", input);
  s.write("stream", stream);
  const std::size_t record = 4 + full;
  const struct {
    std::string program;
    const char* in;
    std::size_t limit;  // inside block 2's output
    Bytes kept;         // what stays on standard output
  } runs[] = {{torvane, "plain", firstRecord + record + 1000, prefix(stream, firstRecord + record)},
              {mellick, "stream", 2 * full + 1000, prefix(input, 2 * full)}};
  for (const auto& r : runs) {
    for (const char* threads : {"-T1", "-T2", "-T4"}) {
      SCOPED_TRACE(::testing::Message() << r.program << " " << threads);
      ChildSetup limited;
      limited.fileSizeLimit = static_cast<long long>(r.limit);
      limited.fileSizeSignal = true;
      const Outcome named = runFed(s, {r.program, threads, r.in, "out"}, {}, limited);
      EXPECT_EQ(named.status, 128 + SIGXFSZ) << named.err;
      EXPECT_FALSE(exists(s.path("out"))) << "the partial output must be removed";
      const Outcome redirected = runFed(s, {r.program, threads, r.in}, {}, limited);
      EXPECT_EQ(redirected.status, 128 + SIGXFSZ) << redirected.err;
      EXPECT_TRUE(redirected.out == r.kept)
          << redirected.out.size() << " bytes, not " << r.kept.size();
    }
  }
}

// A failed run removes its output by name, and a name can come to lead to
// another file during the run: the output renamed away and a new file made
// under its name, or the link it was opened through re-pointed. Such a file
// used to be removed in place of the partial stream. Each case runs with
// SIGTERM ending the run (both programs), and with a failed write (torvane,
// which then removes its output).
struct Replaced {
  const char* why;
  const char* before;   // shell commands run in the scratch directory first, or ""
  const char* output;   // the output's name on the command line
  const char* during;   // shell commands run once the output has bytes, or ""
  const char* precious; // a file that must end as "precious\n", or null
  std::vector<std::string> gone, left;  // names that must be gone, and left
};

TEST(Faults, RemovalTakesOnlyTheFileTheRunOpened) {
  const Replaced cases[] = {
      {"output renamed away and a new file made under its name", "", "out",
       "mv out out.moved && echo precious > out", "out", {}, {"out.moved"}},
      {"the file a link leads to renamed away and replaced", "ln -s file link", "link",
       "mv file file.moved && echo precious > file", "file", {}, {"file.moved", "link"}},
      {"a link re-pointed to another file", "echo precious > other && ln -s file link", "link",
       "ln -sfn other link", "other", {"file"}, {"link"}},
      {"a chain of links, relative targets in other directories",
       "mkdir sub && : > sub/file && ln -s ../link1 sub/link2 && ln -s sub/file link1",
       "sub/link2", "", nullptr, {"sub/file"}, {"link1", "sub/link2"}},
      {"a dangling link, whose target the run creates", "ln -s made link", "link", "", nullptr,
       {"made"}, {"link"}},
  };
  ChildSetup limited;
  limited.fileSizeLimit = firstRecord + 1000;  // the second record's write fails
  const struct {
    const char* how;
    std::string program;
    bool failedWrite;  // or else SIGTERM ends the run
  } endings[] = {
      {"torvane, SIGTERM", torvane, false},
      {"mellick, SIGTERM", mellick, false},
      {"torvane, a failed write", torvane, true},
  };
  for (const auto& c : cases) {
    for (const auto& e : endings) {
      SCOPED_TRACE(::testing::Message() << c.why << ", " << e.how);
      // A lambda cannot capture a structured binding before C++20.
      const bool failedWrite = e.failedWrite;
      Scratch s;
      if (*c.before) {
        ASSERT_EQ(s.run(c.before).status, 0);
      }
      const Bytes more = feedFor(torvane).repeat;
      const auto strike = [&](Child& child) {
        if (*c.during) {
          ASSERT_EQ(s.run(c.during).status, 0);
        }
        if (failedWrite) {
          child.feed(more);
        } else {
          kill(child.pid(), SIGTERM);
        }
      };
      const Signalled r = runStruck(s, e.program, "-T2", c.output,
                                    open("/dev/null", O_WRONLY | O_CLOEXEC), false, false, strike,
                                    failedWrite ? limited : ChildSetup{});
      EXPECT_EQ(r.status, failedWrite ? 3 : 128 + SIGTERM);
      if (c.precious) {
        EXPECT_EQ(textOf(s.read(c.precious)), "precious\n");
      }
      for (const std::string& name : c.gone) EXPECT_FALSE(exists(s.path(name))) << name;
      for (const std::string& name : c.left) EXPECT_TRUE(exists(s.path(name))) << name;
    }
  }
}

// A named FIFO as output: the program waits for its reader, a signal still
// ends that wait, and the FIFO, which holds nothing, stays.
TEST(Faults, FifoOutputWaitsForItsReader) {
  for (const std::string& program : {torvane, mellick}) {
    SCOPED_TRACE(program);
    Scratch s;
    const Bytes input = bytes("abracadabra");
    s.write("in", program == torvane ? input : streamOf(s, input));
    const Bytes expected = program == torvane ? streamOf(s, input) : input;
    ASSERT_EQ(mkfifo(s.path("fifo").c_str(), 0600), 0);
    const int err = open("/dev/null", O_WRONLY | O_CLOEXEC);
    {
      Child child({program, "-T2", "in", "fifo"}, s.path("."), err, err);
      EXPECT_EQ(child.wait(0.3), -1) << "it did not wait for a reader";
      kill(child.pid(), SIGTERM);
      EXPECT_EQ(child.wait(5), 128 + SIGTERM) << "the signal did not end the wait";
    }
    struct stat st {};
    EXPECT_TRUE(lstat(s.path("fifo").c_str(), &st) == 0 && S_ISFIFO(st.st_mode));
    // Read without blocking, so that a program that never opens the FIFO
    // fails the test rather than hangs it.
    const int fifo = open(s.path("fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(fifo, 0);
    Child child({program, "-T2", "in", "fifo"}, s.path("."), err, err);
    Bytes got;
    int status = -1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      std::uint8_t buffer[4096];
      const ssize_t r = ::read(fifo, buffer, sizeof buffer);
      if (r > 0) {
        got.insert(got.end(), buffer, buffer + r);
      } else if (status >= 0 && r == 0) {
        break;
      } else {
        if (status < 0) status = child.wait(0);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    close(fifo);
    close(err);
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(got == expected);
  }
}

// A signal ignored when the program starts, as nohup leaves SIGHUP, stays
// ignored: the run goes on to its end.
TEST(Faults, IgnoredSignalsStayIgnored) {
  ChildSetup setup;
  setup.ignored = {SIGHUP, SIGINT};
  for (const std::string& program : {torvane, mellick}) {
    SCOPED_TRACE(program);
    Scratch s;
    const Feed feed = feedFor(program);
    const int err = open("/dev/null", O_WRONLY | O_CLOEXEC);
    Child child({program, "-T2", "/dev/stdin", "out"}, s.path("."), err, err, setup);
    close(err);
    ASSERT_TRUE(child.feed(feed.head));
    waitUntil(child, [&] { return hasBytes(s.path("out")); });
    kill(child.pid(), SIGHUP);
    kill(child.pid(), SIGINT);
    EXPECT_EQ(child.wait(0.3), -1) << "an ignored signal ended the run";
    child.closeInput();
    EXPECT_EQ(child.wait(30), 0);
    s.write("given", feed.head);
    if (program == torvane) {
      EXPECT_TRUE(s.read("out") == streamOf(s, feed.head));
    } else {
      ASSERT_EQ(s.run(mellick + " given expected").status, 0);
      EXPECT_TRUE(s.read("out") == s.read("expected"));
    }
  }
}

// With no descriptor left for the pipe that wakes the reader, a run whose
// output fails still ends at once, though its input stays open.
TEST(Faults, FailedRunEndsWithoutAWakePipe) {
  if (underAddressSanitizer || underThreadSanitizer)
    GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own";
  ChildSetup setup;
  setup.openFileLimit = 4;  // room for the loader, not for a pipe
  for (const std::string& program : {torvane, mellick}) {
    SCOPED_TRACE(program);
    const int out = open("/dev/full", O_WRONLY | O_CLOEXEC);
    const int err = open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(out, 0);
    Child child({program, "-T2"}, ".", out, err, setup);
    close(out);
    close(err);
    child.feed(feedFor(program).head);  // fails once the program has ended
    EXPECT_EQ(child.wait(10), 3) << "a reader blocked on the open input held the run";
  }
}

// Descriptors 0, 1 and 2 closed at start must not be taken by what the
// program opens. The pipe that wakes the reader used to take 1 and 2, so that
// the progress messages woke it and failed the run; under ulimit -n 3 the
// output took 2, and the messages went into it, with status 0. A closed
// standard input or output still fails as it did: with EBADF and status 3,
// also when there is nothing to write.
TEST(Faults, ClosedStandardDescriptors) {
  Scratch s;
  // More blocks than the slots of four threads, so that the reader still
  // waits for input when the first messages are printed.
  const Bytes input = makeBlock(Kind::text, 10 * full + 7, 41);
  s.write("plain", input);
  s.write("stream", streamOf(s, input));
  s.write("empty", {});
  for (const std::string& program : {torvane, mellick}) {
    const std::string name = program == torvane ? "torvane" : "mellick";
    const std::string in = program == torvane ? "plain" : "stream";
    const std::string empty = program == torvane ? "empty" : "/dev/null";
    const Bytes expected = s.read(program == torvane ? "stream" : "plain");
    const std::string badOutput = name + ": stdout: Bad file descriptor\n";
    const struct {
      const char* why;
      std::string command;
      int status;
      std::string message;  // the end of stderr; "": stderr is closed
    } cases[] = {
        {"all three closed, one thread", program + " -T1 " + in + " out <&- >&- 2>&-", 0, ""},
        {"all three closed, four threads", program + " -T4 " + in + " out <&- >&- 2>&-", 0, ""},
        {"0 and 2 closed, no descriptor beyond them",
         "( exec <&- 2>&- && ulimit -n 3 && exec " + program + " " + in + " out )", 3, ""},
        {"closed standard output", program + " " + in + " >&-", 3, badOutput},
        {"closed standard output, nothing to write", program + " " + empty + " >&-", 3, badOutput},
        {"closed standard input", program + " <&-", 3, name + ": stdin: Bad file descriptor\n"},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(::testing::Message() << name << ": " << c.why);
      if (c.command.find("ulimit -n") != std::string::npos &&
          (underAddressSanitizer || underThreadSanitizer))
        continue;  // the sanitizers' runtime needs descriptors of its own
      unlink(s.path("out").c_str());
      const Outcome o = s.run(c.command);
      EXPECT_EQ(o.status, c.status) << o.err;
      if (!c.message.empty()) {
        EXPECT_TRUE(endsWith(o.err, c.message)) << o.err;
      }
      if (c.status == 0) {
        EXPECT_TRUE(s.read("out") == expected) << "the output must be as with the descriptors open";
      } else {
        EXPECT_FALSE(exists(s.path("out"))) << "a failed run must leave no output";
      }
      EXPECT_TRUE(o.out.empty());
    }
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
// fails at some step. A thread that cannot be started is one of them.
TEST(Faults, MemoryExhaustion) {
  if (underAddressSanitizer || underThreadSanitizer)
    GTEST_SKIP() << "the sanitizer reserves far more address space than any limit tested";
  Scratch s;
  const Bytes input = twoBlocks();
  const Bytes stream = streamOf(s, input);
  s.write("plain", input);
  s.write("stream", stream);
  const std::string processing = "Processing " + std::to_string(full) + " bytes\n";
  const std::string announced = "Performing inverse ST4 on stream to stdout\n";
  // Standard output a regular file, coded in place, and the same file
  // appended to, which the programs pump through.
  const std::string appended = " >>/dev/stdout";
  const std::map<std::string, int> torvaneEndings = {
      {"", 1},
      {"Performing ST4 on plain to stdout\n", 1},
      {"Performing ST4 on plain to stdout\n" + processing, 1}};
  const std::map<std::string, int> mellickEndings = {
      {announced + "error allocating buffer", 2},
      {announced + processing + "error allocating translation vector", 2}};
  const Starved cases[] = {
      {"torvane", torvane + " plain", torvaneEndings, stream},
      {"torvane appending", torvane + " plain" + appended, torvaneEndings, stream},
      {"mellick", mellick + " stream", mellickEndings, input},
      {"mellick appending", mellick + " stream" + appended, mellickEndings, input},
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
