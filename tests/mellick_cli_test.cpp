// The mellick program as a process: restoring streams, messages, statuses,
// files, pipes and damaged streams.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "framing.h"
#include "io_failures.h"
#include "st4.h"
#include "support.h"

namespace {

const std::string mellick = MELLICK;
const std::string torvane = TORVANE;
constexpr std::size_t full = st4::blockSize;
const std::string damagedText = "damaged stream\n";
// A first byte that is no header byte and does not begin the checked form's
// magic.
const std::string notAStreamText = "not a transformed stream\n";
const std::string notCyclicText = "warning: contexts not cyclic!\n";

std::string blockMessages(const Bytes& data, std::size_t at, std::size_t n) {
  return "Processing " + std::to_string(n) + " bytes\nSorting " +
         std::to_string(distinctContexts(data, at, n)) + " contexts ... adding ... done\n";
}

// Standard error of mellick restoring the stream torvane wrote for input.
std::string messagesFor(const std::string& from, const std::string& to, const Bytes& input) {
  std::string text = "Performing inverse ST4 on " + from + " to " + to + "\n";
  for (std::size_t at = 0; at < input.size(); at += full) {
    const std::size_t n = std::min(full, input.size() - at);
    if (n >= st4::minSortedBlock) text += blockMessages(input, at, n);
  }
  return text;
}

// Restores input through files and through pipes at both ends.
void expectRoundTrip(const Bytes& input) {
  Scratch s;
  s.write("in", input);
  ASSERT_EQ(s.run(torvane + " in st4").status, 0);
  const Outcome o = s.run(mellick + " st4 out");
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, messagesFor("st4", "out", input));
  EXPECT_EQ(s.run("test -f out").status, 0) << "the output must be made, even when empty";
  EXPECT_TRUE(s.read("out") == input) << "restored through files differs";

  s.run("{ cat in | " + torvane + " | " + mellick + "; echo $? >status; } | cat >piped");
  EXPECT_EQ(s.read("status"), bytes("0\n"));
  EXPECT_TRUE(s.read("piped") == input) << "restored through pipes differs";

  const Outcome redirected = s.run(torvane + " < in | " + mellick);
  EXPECT_EQ(redirected.status, 0);
  EXPECT_TRUE(redirected.out == input) << "restored through redirections differs";
}

TEST(MellickCli, WorkedExample) {
  Scratch s;
  const Bytes stream = {0x04, 'a', 'b', 'r', 'a', 'b', 'd', 'b',
                        'a',  'c', 'r', 'r', 'a', 'a', 'a', 'a'};
  s.write("a.st4", stream);
  const Outcome named = s.run(mellick + " a.st4 b.out");
  EXPECT_EQ(named.status, 0);
  EXPECT_EQ(named.err, "Performing inverse ST4 on a.st4 to b.out\nProcessing 11 bytes\n"
                       "Sorting 10 contexts ... adding ... done\n");
  EXPECT_TRUE(named.out.empty());
  EXPECT_EQ(s.read("b.out"), bytes("abracadabra"));

  const Outcome redirected = s.run(mellick + " < a.st4");
  EXPECT_EQ(redirected.status, 0);
  EXPECT_EQ(redirected.err, "Performing inverse ST4 on stdin to stdout\nProcessing 11 bytes\n"
                            "Sorting 10 contexts ... adding ... done\n");
  EXPECT_EQ(redirected.out, bytes("abracadabra"));
}

// Lengths 1 to 4 are a raw final block that used to be dropped; the empty
// input used to end with status 1.
TEST(MellickCli, RoundTripsShortInputs) {
  for (std::size_t n = 0; n <= 12; ++n) {
    SCOPED_TRACE(::testing::Message() << "length " << n);
    expectRoundTrip(makeBlock(Kind::binary, n, static_cast<std::uint32_t>(n)));
  }
}

// A final block of 1 to 4 bytes after a full one used to be dropped.
TEST(MellickCli, RoundTripsAtBlockBoundaries) {
  for (std::size_t n :
       {full - 1, full, full + 1, full + 2, full + 3, full + 4, full + 5, 2 * full + 7}) {
    SCOPED_TRACE(::testing::Message() << "length " << n);
    expectRoundTrip(makeBlock(Kind::text, n, static_cast<std::uint32_t>(n)));
  }
}

// Random and binary blocks have far more than 262,508 distinct contexts, which
// used to abort with "too many contexts".
TEST(MellickCli, RoundTripsBlocksOfManyContexts) {
  SCOPED_TRACE("random");
  expectRoundTrip(makeBlock(Kind::random, full, 4));
  SCOPED_TRACE("binary");
  expectRoundTrip(makeBlock(Kind::binary, full + 3, 5));
  SCOPED_TRACE("a run of one byte");
  expectRoundTrip(Bytes(full + 2, 'z'));
}

// The empty input's stream is empty; torvane writes a header byte only
// before a block, so one alone is damage (it used to restore with status 0).
TEST(MellickCli, EmptyStreamAndLoneHeaderByte) {
  Scratch s;
  const Outcome empty = s.run(mellick + " < /dev/null");
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.err, "Performing inverse ST4 on stdin to stdout\n");
  EXPECT_TRUE(empty.out.empty());

  for (const int k : {0x00, 0x04, 0x15}) {
    SCOPED_TRACE(::testing::Message() << "header byte " << k);
    s.write("st4", {static_cast<std::uint8_t>(k)});
    const Outcome o = s.run(mellick + " st4");
    EXPECT_EQ(o.status, 4);
    EXPECT_EQ(o.err, "Performing inverse ST4 on st4 to stdout\nmellick: st4: " + damagedText);
    EXPECT_TRUE(o.out.empty());
  }
  const Outcome piped = s.run("printf '\\025' | " + mellick);
  EXPECT_EQ(piped.status, 4);
  EXPECT_EQ(piped.err, "Performing inverse ST4 on stdin to stdout\nmellick: stdin: " + damagedText);
}

struct DamageCase {
  const char* why;
  Bytes stream;
  Bytes out;  // what is written before the damage is found
  const std::string& reason;
};

using Encoder = std::unique_ptr<st4_encoder, decltype(&st4_encoder_free)>;
using Decoder = std::unique_ptr<st4_decoder, decltype(&st4_decoder_free)>;

// The record torvane writes for a block of 5 bytes or more, after header k.
Bytes framed(std::uint8_t k, const Bytes& block) {
  const auto n = static_cast<std::uint32_t>(block.size());
  const Encoder encoder(st4_encoder_create(n), st4_encoder_free);
  Bytes stream(1 + st4::tailLength + n);
  stream[0] = k;
  if (!encoder || st4_encode_block(encoder.get(), block.data(), stream.data() + 1 + st4::tailLength,
                                   n, stream.data() + 1) != ST4_OK)
    std::abort();
  return stream;
}

// Framing torvane never writes. These used to allocate 2 GiB or more for a
// large header byte, or to restore the bytes with status 0.
TEST(MellickCli, DamagedFramingIsReported) {
  const Bytes example = bytes("abracadabra");
  Bytes trailing = framed(3, bytes("abcdefgh"));
  trailing.insert(trailing.end(), {'x', 'y'});
  const DamageCase cases[] = {
      {"header byte 31", framed(31, example), {}, notAStreamText},
      {"header byte 255", framed(255, example), {}, notAStreamText},
      {"header byte past the largest block", framed(22, example), {}, notAStreamText},
      {"header byte larger than the first block needs", framed(5, example), {}, damagedText},
      {"header byte too small for the first block", framed(3, example), {}, damagedText},
      {"a sorted block of fewer than five bytes", {0x03, 'a', 'b', 'c', 'd', 'a', 'b'}, {},
       damagedText},
      {"a raw block longer than the header allows", {0x01, 'a', 'b', 'c'}, {}, damagedText},
      {"a block after one that is not full", trailing, bytes("abcdefgh"), damagedText},
      {"not a stream at all", bytes("notastream"), {}, notAStreamText},
      {"the checked form's first byte, then another format", bytes("\x89PNG\r\n"), {},
       notAStreamText},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    Scratch s;
    s.write("st4", c.stream);
    const Outcome o = s.run(mellick + " st4");
    EXPECT_EQ(o.status, 4);
    EXPECT_TRUE(endsWith(o.err, "mellick: st4: " + c.reason)) << o.err;
    EXPECT_EQ(o.err.find("error allocating"), std::string::npos) << o.err;
    EXPECT_EQ(o.out, c.out);

    // A named output is opened only for bytes to write, so an existing file
    // survives damage found before any block is restored.
    s.write("existing", bytes("keep"));
    EXPECT_EQ(s.run(mellick + " st4 existing").status, 4);
    EXPECT_EQ(s.read("existing"), c.out.empty() ? bytes("keep") : c.out);
  }
}

// A header byte past 21 asks for buffers of up to 2^30 bytes, and from 31 on
// for more than the buffer length holds; it is refused before any of them is
// allocated, here under a limit that leaves no room for them.
TEST(MellickCli, LargeHeaderByteAllocatesNothing) {
  if (underAddressSanitizer)
    GTEST_SKIP() << "AddressSanitizer reserves far more address space than the limit";
  for (const int k : {22, 30, 31, 32, 255}) {
    SCOPED_TRACE(::testing::Message() << "header byte " << k);
    Scratch s;
    s.write("st4", framed(static_cast<std::uint8_t>(k), bytes("abracadabra")));
    const Outcome o = s.run("( ulimit -v 10240 && exec " + mellick + " st4 )");
    EXPECT_EQ(o.status, 4);
    EXPECT_EQ(o.err, "Performing inverse ST4 on st4 to stdout\nmellick: st4: " + notAStreamText);
    EXPECT_TRUE(o.out.empty());
  }
}

// The first block of input, as torvane frames it: header, tail, payload.
constexpr std::size_t firstPayload = 1 + st4::tailLength;
constexpr std::size_t secondTail = firstPayload + full;

// An absent context in the second block ends the run there; the first block
// stays written and nothing of the second is.
TEST(MellickCli, DamageInALaterBlockKeepsTheEarlierOnes) {
  Scratch s;
  const Bytes input = makeBlock(Kind::text, full + 1000, 6);
  s.write("in", input);
  ASSERT_EQ(s.run(torvane + " in st4").status, 0);
  Bytes stream = s.read("st4");
  std::fill(stream.begin() + secondTail, stream.begin() + secondTail + 4, 0xFF);  // no text has it
  s.write("st4", stream);
  const Outcome o = s.run(mellick + " < st4 > out");
  EXPECT_EQ(o.status, 4);
  EXPECT_EQ(o.err, "Performing inverse ST4 on stdin to stdout\n" + blockMessages(input, 0, full) +
                       "Processing 1000 bytes\nSorting " +
                       std::to_string(distinctContexts(input, full, 1000)) +
                       " contexts ... adding ... done\nmellick: stdin: " + damagedText);
  EXPECT_TRUE(s.read("out") == Bytes(input.begin(), input.begin() + full));

  // A named output is kept too: only torvane removes its output on failure.
  EXPECT_EQ(s.run(mellick + " st4 named").status, 4);
  EXPECT_TRUE(s.read("named") == Bytes(input.begin(), input.begin() + full));

  const Outcome quiet = s.run(mellick + " -q < st4 > quiet.out");
  EXPECT_EQ(quiet.status, 4);
  EXPECT_EQ(quiet.err, "mellick: stdin: " + damagedText);
  EXPECT_TRUE(s.read("quiet.out") == Bytes(input.begin(), input.begin() + full));
}

// A block whose walk does not come back to its start is written with the
// warning and the run goes on, but the status must not be 0.
TEST(MellickCli, NotCyclicBlockIsWrittenAndTheRunGoesOn) {
  Scratch s;
  const Bytes input = makeBlock(Kind::text, full + 1000, 1);
  s.write("in", input);
  ASSERT_EQ(s.run(torvane + " in st4").status, 0);
  Bytes stream = s.read("st4");
  stream[firstPayload + 366848] = 'o';

  Bytes walked(full);
  const auto n = static_cast<std::uint32_t>(full);
  const Decoder decoder(st4_decoder_create(n), st4_decoder_free);
  ASSERT_TRUE(decoder);
  ASSERT_EQ(st4_decode_block(decoder.get(), stream.data() + firstPayload, stream.data() + 1,
                             walked.data(), n),
            ST4_NOT_CYCLIC)
      << "the flipped byte must leave the walk off its start";

  s.write("st4", stream);
  const Outcome o = s.run(mellick + " st4 out");
  EXPECT_EQ(o.status, 4);
  const std::string announce = "Performing inverse ST4 on st4 to out\n";
  EXPECT_EQ(o.err.substr(0, announce.size()), announce);
  const std::size_t warning = o.err.find(notCyclicText);
  ASSERT_NE(warning, std::string::npos) << o.err;
  EXPECT_TRUE(endsWith(o.err.substr(0, warning), "done\n")) << "the warning follows the block";
  EXPECT_TRUE(endsWith(o.err, notCyclicText + blockMessages(input, full, 1000))) << o.err;
  Bytes expected = walked;
  expected.insert(expected.end(), input.begin() + full, input.end());
  EXPECT_TRUE(s.read("out") == expected);

  // Quiet, the warning stays.
  const Outcome quiet = s.run(mellick + " --quiet st4 quiet.out");
  EXPECT_EQ(quiet.status, 4);
  EXPECT_EQ(quiet.err, notCyclicText);
  EXPECT_TRUE(s.read("quiet.out") == expected);
}

// mellick on streams torvane did not write must end by itself: with status 4
// and a message, or with status 0 and bytes torvane turns back into exactly
// the stream it was given.
void expectEndsByItself(const Scratch& s, const Bytes& stream) {
  s.write("damaged", stream);
  const Outcome o = s.run("timeout 60 " + mellick + " damaged restored");
  if (o.status == 0) {
    ASSERT_EQ(s.run(torvane + " restored again").status, 0);
    EXPECT_TRUE(s.read("again") == stream) << "status 0, but not the bytes of this stream";
  } else {
    EXPECT_EQ(o.status, 4) << o.err;
    EXPECT_TRUE(endsWith(o.err, "mellick: damaged: " + damagedText) ||
                endsWith(o.err, "mellick: damaged: " + notAStreamText) ||
                o.err.find(notCyclicText) != std::string::npos)
        << o.err;
  }
}

TEST(MellickCli, DamagedStreamsEndByThemselves) {
  Scratch s;
  s.write("in", makeBlock(Kind::text, 60, 9));
  ASSERT_EQ(s.run(torvane + " in st4").status, 0);
  const Bytes stream = s.read("st4");
  for (std::size_t n = 1; n < stream.size(); ++n) {
    SCOPED_TRACE(::testing::Message() << "truncated to " << n);
    expectEndsByItself(s, Bytes(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(n)));
  }
  for (std::size_t at = 0; at < stream.size(); ++at) {
    for (const int flip : {0x01, 0x80}) {
      SCOPED_TRACE(::testing::Message() << "byte " << at << " flipped by " << flip);
      Bytes damaged = stream;
      damaged[at] = static_cast<std::uint8_t>(damaged[at] ^ flip);
      expectEndsByItself(s, damaged);
    }
  }
  std::mt19937 gen(12);
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(::testing::Message() << "random stream " << round);
    Bytes random = makeBlock(Kind::random, 1 + gen() % 200, static_cast<std::uint32_t>(gen()));
    if (round % 2) random[0] = static_cast<std::uint8_t>(gen() % 9);
    expectEndsByItself(s, random);
  }
}

TEST(MellickCli, DamagedLongStreamsEndByThemselves) {
  Scratch s;
  s.write("in", makeBlock(Kind::binary, full + 300, 10));
  ASSERT_EQ(s.run(torvane + " in st4").status, 0);
  const Bytes stream = s.read("st4");
  for (std::size_t at : {std::size_t{0}, std::size_t{3}, firstPayload + 7, firstPayload + full / 2,
                         secondTail + 1, secondTail + 100}) {
    SCOPED_TRACE(::testing::Message() << "byte " << at << " flipped");
    Bytes damaged = stream;
    damaged[at] ^= 0x10;
    expectEndsByItself(s, damaged);
  }
  for (std::size_t n : {firstPayload + full / 2, secondTail + 2, secondTail + 50}) {
    SCOPED_TRACE(::testing::Message() << "truncated to " << n);
    expectEndsByItself(s, Bytes(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(n)));
  }
}

TEST(MellickCli, InputAndOutputFailuresAreReported) {
  Scratch source;
  source.write("text", makeBlock(Kind::text, 5000, 1));
  ASSERT_EQ(source.run(torvane + " text st4").status, 0);
  expectInputAndOutputFailures(mellick, "mellick", "Performing inverse ST4 on ",
                               source.read("st4"));
}

TEST(MellickCli, OutputThatIsTheInputIsRefused) {
  Scratch source;
  source.write("text", makeBlock(Kind::text, full + 5000, 2));
  ASSERT_EQ(source.run(torvane + " text st4").status, 0);
  expectOutputThatIsTheInputRefused(mellick, "mellick", "Performing inverse ST4 on ",
                                    source.read("st4"));
}

TEST(MellickCli, Options) {
  const Bytes input = bytes("abracadabra");
  expectOptions(mellick, "mellick", "Performing inverse ST4 on ", framed(4, input), input,
                blockMessages(input, 0, input.size()));
  // Forcing, for its stream on a terminal, and the checked form are torvane's,
  // alone or in a group.
  const struct {
    const char* arguments;
    std::string message;
  } forces[] = {{"-f", "unknown option '-f'"},         {"--force", "unknown option '--force'"},
                {"--f", "unknown option '--f'"},       {"-qf", "unknown option '-f'"},
                {"-fq", "unknown option '-f'"},        {"-T2f", "unknown option '-f'"},
                {"-C", "unknown option '-C'"},         {"--check", "unknown option '--check'"},
                {"--ch", "unknown option '--ch'"},     {"-qC", "unknown option '-C'"}};
  for (const auto& force : forces) {
    SCOPED_TRACE(force.arguments);
    Scratch s;
    s.write("in", framed(4, input));
    const Outcome o = s.run(mellick + " " + force.arguments + " in out");
    EXPECT_EQ(o.status, 5);
    EXPECT_EQ(o.err, "mellick: " + force.message + "\nTry 'mellick --help'.\n");
    EXPECT_EQ(s.run("test -e out").status, 1) << "the output must not be created";
  }
}

TEST(MellickCli, ExtraOperandIsRefused) {
  expectExtraOperandRefused(mellick, "mellick", framed(4, bytes("abracadabra")));
}

// Restored bytes are the user's data, and go to a terminal as to anything.
TEST(MellickCli, WritesToATerminal) {
  Scratch s;
  s.write("st4", framed(4, bytes("abracadabra")));
  const TerminalOutcome t = runOnTerminal(s, {mellick}, "st4");
  EXPECT_EQ(t.status, 0);
  EXPECT_EQ(t.shown, bytes("abracadabra"));
  EXPECT_EQ(t.err, "Performing inverse ST4 on stdin to stdout\nProcessing 11 bytes\n"
                   "Sorting 10 contexts ... adding ... done\n");
}

TEST(MellickCli, OutputIsNotCreatedForABadInput) {
  Scratch s;
  ASSERT_EQ(s.run("mkdir dir").status, 0);
  for (const char* input : {"missing", "dir"}) {
    SCOPED_TRACE(input);
    const Outcome o = s.run(mellick + " " + input + " new.out");
    EXPECT_EQ(o.status, 3);
    EXPECT_EQ(s.run("test -e new.out").status, 1) << "the output must not be created";
  }
}

TEST(MellickCli, UnreadableInputIsReported) {
  Scratch s;
  s.write("in", {0x04, 'a', 'b', 'r', 'a', 'b', 'd', 'b', 'a', 'c', 'r', 'r', 'a', 'a', 'a', 'a'});
  ASSERT_EQ(s.run("chmod 000 in && chmod 777 .").status, 0);
  const Outcome o = s.run(asUnprivileged(mellick + " in out"));
  if (o.status == skipStatus) GTEST_SKIP() << "root, and no setpriv to drop privileges";
  EXPECT_EQ(o.status, 3);
  EXPECT_NE(o.err.find("mellick: in: Permission denied\n"), std::string::npos);
  EXPECT_EQ(s.run("test -e out").status, 1) << "the output must not be created";
}

}  // namespace
