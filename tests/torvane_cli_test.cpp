// The torvane program as a process: stream framing, messages, statuses, files and pipes.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "framing.h"
#include "io_failures.h"
#include "st4.h"
#include "support.h"

namespace {

// The same string begins shell command lines and, in the terminal test, stands alone as an argv
// element, so it has to be a plain program path with nothing in it that a shell would split or
// expand.
const std::string torvane = TORVANE;
// Expected once for each sorted block, straight after its "Processing" line; a block sent raw has
// none of it.
const std::string sortMessages = "counting...adding...sort pass 1...pass 2...done\n";

// The stream torvane must write for input, framed here around the block transform.
Bytes expectedStream(const Bytes& input) {
  // The stream is one header byte derived from the first block's length, then the blocks in input
  // order. A sorted block gives its tail and then a payload as long as the block; a shorter one is
  // copied unchanged. So 11 bytes become 1 + 4 + 11 = 16, and 3 bytes become 1 + 3 = 4.
  Bytes stream;
  if (input.empty()) return stream;
  const std::size_t first = std::min(input.size(), st4::blockSize);
  stream.push_back(st4::headerByte(first));
  // One encoder serves every block. The first block's length is enough for it, because no later
  // block is longer.
  const std::unique_ptr<st4_encoder, decltype(&st4_encoder_free)> encoder(
      st4_encoder_create(static_cast<std::uint32_t>(first)), st4_encoder_free);
  // The function returns a value, so gtest's ASSERT macros, which need a void function, cannot be
  // used here.
  if (!encoder) std::abort();
  for (std::size_t at = 0; at < input.size(); at += st4::blockSize) {
    const std::size_t n = std::min(st4::blockSize, input.size() - at);
    const std::uint8_t* const block = input.data() + at;
    // Only the last block can be this short, since the ones before it are exactly blockSize long.
    if (n < st4::minSortedBlock) {
      stream.insert(stream.end(), block, block + n);
      continue;
    }
    Bytes tail(st4::tailLength), payload(n);
    if (st4_encode_block(encoder.get(), block, payload.data(), static_cast<std::uint32_t>(n),
                         tail.data()) != ST4_OK)
      std::abort();
    // The encoder fills both buffers in one call, but the tail goes first in the stream.
    stream.insert(stream.end(), tail.begin(), tail.end());
    stream.insert(stream.end(), payload.begin(), payload.end());
  }
  return stream;
}

TEST(TorvaneCli, WorkedExampleToNamedFile) {
  Scratch s;
  s.write("a.txt", bytes("abracadabra"));
  const Outcome o = s.run(torvane + " a.txt b.out");
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "Performing ST4 on a.txt to b.out\nProcessing 11 bytes\n" + sortMessages);
  EXPECT_TRUE(o.out.empty());
  // After the header come the last four input bytes, "abra", then each byte ordered by the four
  // before it, nearest first, wrapping round at the start. The 'a' at index 0 and the 'c' at index
  // 4 both follow "abra", and the tie keeps input order, giving "bdbac" for the bytes that follow
  // an 'a'.
  EXPECT_EQ(s.read("b.out"), (Bytes{0x04, 'a', 'b', 'r', 'a', 'b', 'd', 'b', 'a', 'c', 'r', 'r',
                                    'a', 'a', 'a', 'a'}));
}

TEST(TorvaneCli, UnsignedContextExampleThroughStandardStreams) {
  Scratch s;
  s.write("in", {0x80, 0x00, 0x41, 0x42, 0x43});
  const Outcome o = s.run(torvane + " < in");
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "Performing ST4 on stdin to stdout\nProcessing 5 bytes\n" + sortMessages);
  // The bytes before 41 42 43 80 00 are 00 41 42 43 80, in rising unsigned order. Signed
  // comparison would put 0x80 first and move the final 00 to the front of the payload.
  EXPECT_EQ(o.out, (Bytes{0x03, 0x00, 0x41, 0x42, 0x43, 0x41, 0x42, 0x43, 0x80, 0x00}));
}

// The empty input has the empty stream, and a named output is still made
// (or emptied), as for any other successful run.
TEST(TorvaneCli, EmptyInputWritesNothing) {
  Scratch s;
  s.write("empty", {});
  const Outcome o = s.run(torvane + " < empty");
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "Performing ST4 on stdin to stdout\n");
  EXPECT_TRUE(o.out.empty());

  s.write("previous", bytes("keep"));
  for (const char* out : {"new", "previous"}) {
    SCOPED_TRACE(out);
    const Outcome named = s.run(torvane + " empty " + out);
    EXPECT_EQ(named.status, 0);
    EXPECT_EQ(named.err, "Performing ST4 on empty to " + std::string(out) + "\n");
    // The first test fails if the file is missing, the second if any byte is left in it.
    EXPECT_EQ(s.run("test -f " + std::string(out) + " && ! test -s " + out).status, 0)
        << "the output must be an empty file";
  }
}

TEST(TorvaneCli, FramingAtEveryBlockBoundary) {
  const std::size_t full = st4::blockSize;
  // The lengths put a short, a barely sorted and an exactly full block both alone and after a full
  // one. For example, full + 3 ends in three raw bytes, so it has two "Processing" lines but only
  // one set of sort messages.
  const std::size_t lengths[] = {1, 2, 3, 4, 5, 6, 11, full - 1, full, full + 3, full + 4,
                                 full + 5, 2 * full + 7};
  Scratch s;
  for (std::size_t n : lengths) {
    SCOPED_TRACE(::testing::Message() << "length " << n);
    const Bytes input = makeBlock(Kind::binary, n, static_cast<std::uint32_t>(n));
    s.write("in", input);
    const Outcome o = s.run(torvane + " in");
    ASSERT_EQ(o.status, 0);
    EXPECT_EQ(o.out, expectedStream(input));
    std::string processing;
    for (std::size_t at = 0; at < n; at += full) {
      const std::size_t len = std::min(full, n - at);
      processing += "Processing " + std::to_string(len) + " bytes\n";
      if (len >= st4::minSortedBlock) processing += sortMessages;
    }
    EXPECT_EQ(o.err, "Performing ST4 on in to stdout\n" + processing);

    // -q must silence the messages without changing a byte of the stream.
    const Outcome quiet = s.run(torvane + " -q in");
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.out, o.out);
    EXPECT_EQ(quiet.err, "");
  }
}

TEST(TorvaneCli, ShortInputsGoOutRaw) {
  Scratch s;
  s.write("in", {0xFF, 0x00, 0x7F});
  const Outcome o = s.run(torvane + " in");
  EXPECT_EQ(o.status, 0);
  // The header byte is written even though nothing is sorted.
  EXPECT_EQ(o.out, (Bytes{0x02, 0xFF, 0x00, 0x7F}));
  EXPECT_EQ(o.err, "Performing ST4 on in to stdout\nProcessing 3 bytes\n");
}

TEST(TorvaneCli, FilesPipesAndRedirectionsAgree) {
  Scratch s;
  const Bytes input = makeBlock(Kind::text, st4::blockSize + 1000, 3);
  s.write("in", input);
  ASSERT_EQ(s.run(torvane + " in named.out").status, 0);
  ASSERT_EQ(s.run(torvane + " < in > redirected.out").status, 0);
  // A pipeline's status is that of its last command, here cat, so a failure of torvane itself
  // shows up in the comparison of piped.out below.
  ASSERT_EQ(s.run("cat in | " + torvane + " | cat > piped.out").status, 0);
  // The stream lands in a file called "-" in the scratch directory, which leaves standard output
  // empty.
  ASSERT_EQ(s.run(torvane + " in - > ignored.out").status, 0);
  const Bytes expected = expectedStream(input);
  EXPECT_EQ(s.read("named.out"), expected);
  EXPECT_EQ(s.read("redirected.out"), expected);
  EXPECT_EQ(s.read("piped.out"), expected);
  EXPECT_EQ(s.read("-"), expected) << "- is a file name";
  EXPECT_TRUE(s.read("ignored.out").empty());
}

TEST(TorvaneCli, OutputFileIsReplaced) {
  Scratch s;
  s.write("in", bytes("abracadabra"));
  s.write("out", Bytes(100000, 'x'));
  ASSERT_EQ(s.run(torvane + " in out").status, 0);
  // Header, tail and payload make 1 + 4 + 11 bytes; anything more would be left over from the old
  // contents.
  EXPECT_EQ(s.read("out").size(), 16u);
}

TEST(TorvaneCli, InputAndOutputFailuresAreReported) {
  expectInputAndOutputFailures(torvane, "torvane", "Performing ST4 on ",
                               makeBlock(Kind::text, 5000, 1));
}

TEST(TorvaneCli, OutputThatIsTheInputIsRefused) {
  expectOutputThatIsTheInputRefused(torvane, "torvane", "Performing ST4 on ",
                                    makeBlock(Kind::text, st4::blockSize + 5000, 2));
}

TEST(TorvaneCli, Options) {
  expectOptions(torvane, "torvane", "Performing ST4 on ", bytes("abracadabra"),
                expectedStream(bytes("abracadabra")), "Processing 11 bytes\n" + sortMessages);
}

TEST(TorvaneCli, ExtraOperandIsRefused) {
  expectExtraOperandRefused(torvane, "torvane", bytes("abracadabra"));
}

// The stream is binary: on a terminal it is refused before anything is read,
// unless forced. Only standard output is looked at; a named output is
// written as named.
TEST(TorvaneCli, TerminalOutputNeedsForce) {
  const std::string refusal =
      "torvane: stdout: is a terminal; redirect the output or use -f\n";
  const Bytes input = bytes("abracadabra");
  const std::string messages = "Processing 11 bytes\n" + sortMessages;
  // The flag written decides the status (0 or 5), the bytes shown and how much input is consumed.
  // The refusal is expected even with -q, and -f counts whether it is clustered, abbreviated or
  // placed after the operand.
  const struct {
    std::vector<std::string> arguments;
    bool written;
    std::string err;
  } cases[] = {
      {{}, false, refusal},
      {{"-T2"}, false, refusal},
      {{"-q"}, false, refusal},
      {{"in"}, false, refusal},
      {{"-f"}, true, "Performing ST4 on stdin to stdout\n" + messages},
      {{"--force", "-T", "2"}, true, "Performing ST4 on stdin to stdout\n" + messages},
      {{"--fo", "-q"}, true, ""},
      {{"in", "-f"}, true, "Performing ST4 on in to stdout\n" + messages},
      {{"-qf"}, true, ""},
      {{"-fq"}, true, ""},
      {{"-fT2"}, true, "Performing ST4 on stdin to stdout\n" + messages},
      {{"-qfT", "2"}, true, ""},
      {{"-qT2"}, false, refusal},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {torvane};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    SCOPED_TRACE(::testing::PrintToString(argv));
    Scratch s;
    s.write("in", input);
    const TerminalOutcome t = runOnTerminal(s, argv, "in");
    EXPECT_EQ(t.status, c.written ? 0 : 5);
    EXPECT_EQ(t.err, c.err);
    EXPECT_EQ(t.shown, c.written ? expectedStream(input) : Bytes());
    // Only the first argument is examined, so a case that names the input file must put "in"
    // first; elsewhere it would be taken for a run on standard input.
    const bool fromStdin = c.arguments.empty() || c.arguments[0] != "in";
    if (fromStdin) {
      // Zero for a refused run shows that the terminal check comes before the first read.
      EXPECT_EQ(t.inputRead, c.written ? 11 : 0) << "how much of standard input was read";
    }
  }
  // Help is text, for the terminal.
  Scratch s;
  s.write("in", input);
  const TerminalOutcome help = runOnTerminal(s, {torvane, "--help"}, "in");
  EXPECT_EQ(help.status, 0);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(std::string(help.shown.begin(), help.shown.end()).rfind("Usage: torvane ", 0), 0u);
}

TEST(TorvaneCli, UnreadableInputIsReported) {
  Scratch s;
  s.write("in", bytes("abracadabra"));
  // The directory is opened to everyone so that the unprivileged run could create "out"; its
  // absence at the end is then torvane's doing and not a matter of permissions.
  ASSERT_EQ(s.run("chmod 000 in && chmod 777 .").status, 0);
  // Root can read the file whatever its mode, so the command has to run without privileges for the
  // open to fail.
  const Outcome o = s.run(asUnprivileged(torvane + " in out"));
  if (o.status == skipStatus) GTEST_SKIP() << "root, and no setpriv to drop privileges";
  EXPECT_EQ(o.status, 3);
  EXPECT_NE(o.err.find("torvane: in: Permission denied\n"), std::string::npos);
  // test exits with 1 for false and with more than 1 for an error of its own, so the exact value
  // matters.
  EXPECT_EQ(s.run("test -e out").status, 1) << "the output must not be created";
}

}  // namespace
