// The checked form through the programs: torvane -C writes it, through files
// (the in-place path from a block up) and pipes alike; mellick restores it
// and checked streams one after another without being told; and each fault
// ends mellick with status 4, its message, and the blocks before the fault
// written whole.
#include <gtest/gtest.h>

#include <random>

#include "st4.h"
#include "support.h"

namespace {

const std::string torvane = TORVANE;
const std::string mellick = MELLICK;
constexpr std::size_t full = ST4_BLOCK_SIZE;

Bytes checkedStreamOf(const Bytes& input) {
  Bytes stream(st4_encode2_bound(input.size(), ST4_FLAG_CHECKED));
  std::size_t written = 0;
  if (st4_encode2(input.data(), input.size(), stream.data(), stream.size(), &written, 1,
                  ST4_FLAG_CHECKED) != ST4_OK)
    std::abort();
  return stream;
}

// What mellick prints for the blocks of input, from block `from` to before
// block `to`.
std::string blockMessages(const Bytes& input, std::size_t from, std::size_t to) {
  std::string text;
  for (std::size_t b = from; b < to; ++b) {
    const std::size_t n = std::min(full, input.size() - b * full);
    if (n >= ST4_MIN_BLOCK)
      text += "Processing " + std::to_string(n) + " bytes\nSorting " +
              std::to_string(distinctContexts(input, b * full, n)) +
              " contexts ... adding ... done\n";
  }
  return text;
}

std::size_t blocksOf(const Bytes& input) { return (input.size() + full - 1) / full; }

TEST(CheckedCli, TorvaneWritesTheCheckedForm) {
  for (const Bytes& input : {bytes("abracadabra"), Bytes{}, makeBlock(Kind::text, 2 * full + 7, 3)}) {
    SCOPED_TRACE(::testing::Message() << input.size() << " bytes");
    Scratch s;
    s.write("in", input);
    const Bytes expected = checkedStreamOf(input);
    const Outcome plain = s.run(torvane + " in out");
    ASSERT_EQ(plain.status, 0);
    for (const char* option : {"-C", "--check", "--ch"}) {
      for (const char* threads : {"-T1", "-T4"}) {
        SCOPED_TRACE(::testing::Message() << option << " " << threads);
        const std::string run = torvane + " " + option + " " + threads;
        const Outcome named = s.run(run + " in out");
        EXPECT_EQ(named.status, 0);
        EXPECT_EQ(named.err, plain.err) << "the messages of the plain form";
        EXPECT_TRUE(s.read("out") == expected) << "through files";
        const Outcome piped = s.run("cat in | " + run + " | cat");
        EXPECT_EQ(piped.status, 0);
        EXPECT_TRUE(piped.out == expected) << "through pipes";
      }
    }
  }
  const Outcome help = Scratch().run(torvane + " --help");
  EXPECT_NE(help.out.size(), 0u);
  EXPECT_NE(std::string(help.out.begin(), help.out.end()).find("  -C, --check "), std::string::npos);
}

// mellick reads both forms, and checked streams one after another, with the
// messages of the plain form.
TEST(CheckedCli, MellickReadsBothForms) {
  const Bytes a = makeBlock(Kind::text, 2 * full + 7, 4), b = bytes("abracadabra");
  Scratch s;
  s.write("checked", checkedStreamOf(a));
  s.write("joined", concat({checkedStreamOf(a), checkedStreamOf(b), checkedStreamOf({})}));
  s.write("a", a);
  ASSERT_EQ(s.run(torvane + " a plain").status, 0);
  const std::string messages = blockMessages(a, 0, blocksOf(a));
  for (const char* threads : {"-T1", "-T3"}) {
    SCOPED_TRACE(threads);
    const std::string run = mellick + " " + threads;
    for (const char* stream : {"checked", "plain"}) {
      const Outcome named = s.run(run + " " + stream + " out");
      EXPECT_EQ(named.status, 0);
      EXPECT_EQ(named.err,
                "Performing inverse ST4 on " + std::string(stream) + " to out\n" + messages);
      EXPECT_TRUE(s.read("out") == a) << stream << " through files";
      const Outcome piped = s.run("cat " + std::string(stream) + " | " + run + " | cat");
      EXPECT_EQ(piped.status, 0);
      EXPECT_TRUE(piped.out == a) << stream << " through pipes";
    }
    const Outcome joined = s.run(run + " joined out");
    EXPECT_EQ(joined.status, 0);
    EXPECT_EQ(joined.err, "Performing inverse ST4 on joined to out\n" + messages +
                              blockMessages(b, 0, 1));
    EXPECT_TRUE(s.read("out") == concat({a, b}));
    EXPECT_TRUE(s.run("cat joined | " + run).out == concat({a, b})) << "joined through pipes";
  }
}

struct Fault {
  const char* why;
  Bytes stream;
  std::size_t kept;  // whole blocks restored before the fault
  std::string reason;
};

// Each fault through files and pipes, with one thread and three: status 4,
// the blocks before it on the output and their messages, then the reason.
TEST(CheckedCli, FaultsAreReportedAfterTheBlocksBefore) {
  const Bytes input = makeBlock(Kind::text, 2 * full + 1000, 5);
  const Bytes stream = checkedStreamOf(input);
  const std::size_t unit = 4 + 4 + full + 8;  // a full block's length, record and checksum
  const std::size_t second = 6 + unit, third = 6 + 2 * unit, end = stream.size() - 28;
  auto changed = [&](std::size_t at, int to) {
    Bytes damaged = stream;
    damaged[at] = static_cast<std::uint8_t>(to);
    return damaged;
  };
  const Fault faults[] = {
      {"a payload byte of the second block", changed(second + 8 + 5000, 'Q'), 1,
       "block 1: checksum mismatch"},
      {"the first block's checksum", changed(second - 3, stream[second - 3] ^ 1), 0,
       "block 0: checksum mismatch"},
      {"the third block's checksum", changed(end - 1, stream[end - 1] ^ 0x80), 2,
       "block 2: checksum mismatch"},
      {"cut inside the third block", prefix(stream, third + 500), 2, "stream cut short"},
      {"cut after the second block", prefix(stream, third), 2, "stream cut short"},
      {"cut inside the end record", prefix(stream, end + 10), 3, "stream cut short"},
      {"cut inside the magic", prefix(stream, 2), 0, "stream cut short"},
      {"the end record's count", changed(end + 4, 2), 3, "damaged stream"},
      {"the second block's length past a block", changed(second + 2, 0x21), 1, "damaged stream"},
      {"garbage after the end", concat({stream, bytes("\n")}), 3, "trailing garbage"},
      {"a plain stream after the end", concat({stream, Bytes{0x03, 'a'}}), 3, "trailing garbage"},
      {"another format", bytes("\x89PNG\r\n\x1a\n"), 0, "not a transformed stream"},
      {"a text file", bytes("hello\n"), 0, "not a transformed stream"},
  };
  for (const Fault& f : faults) {
    SCOPED_TRACE(f.why);
    Scratch s;
    s.write("in", f.stream);
    const Bytes kept = prefix(input, f.kept * full);
    for (const char* threads : {"-T1", "-T3"}) {
      SCOPED_TRACE(threads);
      s.write("out", bytes("existing"));
      const Outcome named = s.run(mellick + " " + threads + " in out");
      EXPECT_EQ(named.status, 4);
      // A block that fails its checksum has its messages too, of what came back.
      const std::string before =
          "Performing inverse ST4 on in to out\n" + blockMessages(input, 0, f.kept);
      const std::string failed =
          f.reason.find("checksum") != std::string::npos
              ? "Processing " + std::to_string(std::min(full, input.size() - f.kept * full)) +
                    " bytes\nSorting "
              : "";
      const std::string last = "mellick: in: " + f.reason + "\n";
      if (failed.empty()) {
        EXPECT_EQ(named.err, before + last);
      } else {
        EXPECT_EQ(named.err.substr(0, before.size() + failed.size()), before + failed);
        EXPECT_TRUE(endsWith(named.err, " contexts ... adding ... done\n" + last)) << named.err;
      }
      EXPECT_TRUE(s.read("out") == (f.kept > 0 ? kept : bytes("existing")))
          << "the blocks before the fault, and no more; an output opened only for them";
      const Outcome piped = s.run("cat in | " + mellick + " -q " + threads + " | cat");
      EXPECT_EQ(piped.err, "mellick: stdin: " + f.reason + "\n");
      EXPECT_TRUE(piped.out == kept) << "through pipes";
    }
  }
}

// Changes and cuts at random places of a stream of four blocks, through
// files and pipes: never status 0, and whole blocks before the fault.
TEST(CheckedCli, RandomFaultsOfALongStream) {
  const Bytes input = makeBlock(Kind::binary, 3 * full + 1000, 6);
  const Bytes stream = checkedStreamOf(input);
  std::mt19937 gen(8);
  Scratch s;
  for (int round = 0; round < 24; ++round) {
    const std::size_t at = 1 + gen() % (stream.size() - 1);
    const bool cut = round % 2 == 1;
    SCOPED_TRACE(::testing::Message() << (cut ? "cut to " : "changed byte at ") << at);
    Bytes damaged = cut ? prefix(stream, at) : stream;
    if (!cut) damaged[at] = static_cast<std::uint8_t>(damaged[at] + 1 + gen() % 255);
    s.write("in", damaged);
    const Outcome o = s.run(mellick + (round % 4 < 2 ? " -T3 in out" : " < in > out"));
    EXPECT_EQ(o.status, 4) << o.err;
    const Bytes out = s.read("out");
    EXPECT_TRUE(out.size() % full == 0 || out.size() == input.size()) << out.size() << " bytes";
    EXPECT_TRUE(out == prefix(input, out.size())) << "not the blocks before the fault";
  }
}

}  // namespace
