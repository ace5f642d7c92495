// Both programs' block pipeline, run as processes: the output and the
// messages are the same for every thread count, on inputs that arrive in
// short reads; and when block k is damaged, or a read or a write fails, the
// blocks before k are written whole, nothing after them, whatever the count.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <thread>

#include "framing.h"
#include "st4.h"
#include "support.h"

namespace {

const std::string torvane = TORVANE;
const std::string mellick = MELLICK;
constexpr std::size_t full = st4::blockSize;
constexpr std::size_t npos = std::string::npos;
const std::string sortMessages = "counting...adding...sort pass 1...pass 2...done\n";
const std::vector<std::string> everyCount = {"-T1", "-T2", "-T3", "-T8", "-T0"};
const bool sanitized = underAddressSanitizer || underThreadSanitizer;

using Encoder = std::unique_ptr<st4_encoder, decltype(&st4_encoder_free)>;

// An input as its blocks and torvane's record of each (the first with the
// header byte), made on demand so that hundreds of MiB need neither memory
// nor files.
struct Plan {
  std::vector<std::size_t> lengths;
  std::vector<std::size_t> contexts;  // distinct contexts of each block
  std::function<Bytes(std::size_t)> block, record;
};

Bytes recordOf(const Bytes& block, bool first) {
  Bytes r;
  if (first) r.push_back(st4::headerByte(block.size()));
  if (block.size() < st4::minSortedBlock) {
    r.insert(r.end(), block.begin(), block.end());
    return r;
  }
  const auto n = static_cast<std::uint32_t>(block.size());
  const Encoder encoder(st4_encoder_create(n), st4_encoder_free);
  const std::size_t at = r.size();
  r.resize(at + st4::tailLength + n);
  if (!encoder || st4_encode_block(encoder.get(), block.data(), r.data() + at + st4::tailLength, n,
                                   r.data() + at) != ST4_OK)
    std::abort();
  return r;
}

// A small input, held whole.
Plan planOf(const Bytes& input) {
  auto blocks = std::make_shared<std::vector<Bytes>>();
  auto records = std::make_shared<std::vector<Bytes>>();
  Plan p;
  for (std::size_t at = 0; at < input.size(); at += full) {
    const std::size_t n = std::min(full, input.size() - at);
    blocks->emplace_back(input.begin() + static_cast<std::ptrdiff_t>(at),
                         input.begin() + static_cast<std::ptrdiff_t>(at + n));
    records->push_back(recordOf(blocks->back(), at == 0));
    p.lengths.push_back(n);
    p.contexts.push_back(distinctContexts(input, at, n));
  }
  p.block = [blocks](std::size_t i) { return (*blocks)[i]; };
  p.record = [records](std::size_t i) { return (*records)[i]; };
  return p;
}

// An input of count full blocks and a last one of 3 bytes. Most blocks are of one byte
// value, which is its own payload and has one context, so that they cost
// little to make, sort and restore; neighbours differ, and every 32nd block is
// text, so that blocks written out of order or mixed up show.
Plan manyBlocks(std::size_t count) {
  const auto text = std::make_shared<Bytes>(makeBlock(Kind::text, full, 77));
  const auto textRecord = std::make_shared<Bytes>(recordOf(*text, false));
  const auto value = [](std::size_t i) { return static_cast<std::uint8_t>(i * 37 + 1); };
  const auto isText = [](std::size_t i) { return i % 32 == 7; };
  const std::size_t textContexts = distinctContexts(*text, 0, full);
  Plan p;
  for (std::size_t i = 0; i < count; ++i) {
    p.lengths.push_back(full);
    p.contexts.push_back(isText(i) ? textContexts : 1);
  }
  p.lengths.push_back(3);
  p.contexts.push_back(0);
  p.block = [=](std::size_t i) {
    if (i == count) return bytes("end");
    return isText(i) ? *text : Bytes(full, value(i));
  };
  p.record = [=](std::size_t i) {
    Bytes r;
    if (i == 0) r.push_back(st4::headerByte(full));
    if (i == count) return bytes("end");
    if (isText(i)) {
      r.insert(r.end(), textRecord->begin(), textRecord->end());
    } else {
      r.insert(r.end(), st4::tailLength + full, value(i));
    }
    return r;
  };
  return p;
}

std::string torvaneMessages(const Plan& p, std::size_t blocks) {
  std::string text = "Performing ST4 on stdin to stdout\n";
  for (std::size_t i = 0; i < blocks; ++i) {
    text += "Processing " + std::to_string(p.lengths[i]) + " bytes\n";
    if (p.lengths[i] >= st4::minSortedBlock) text += sortMessages;
  }
  return text;
}

std::string mellickBlockMessages(const Plan& p, std::size_t i) {
  if (p.lengths[i] < st4::minSortedBlock) return "";
  return "Processing " + std::to_string(p.lengths[i]) + " bytes\nSorting " +
         std::to_string(p.contexts[i]) + " contexts ... adding ... done\n";
}

std::string mellickMessages(const Plan& p, std::size_t blocks) {
  std::string text = "Performing inverse ST4 on stdin to stdout\n";
  for (std::size_t i = 0; i < blocks; ++i) text += mellickBlockMessages(p, i);
  return text;
}

using Pieces = std::vector<std::function<Bytes()>>;

Pieces piecesOf(const std::function<Bytes(std::size_t)>& piece, std::size_t from, std::size_t to) {
  Pieces pieces;
  for (std::size_t i = from; i < to; ++i) pieces.push_back([piece, i] { return piece(i); });
  return pieces;
}

// Checks bytes as they arrive against the expected pieces, keeping only the
// piece at hand.
class Matcher {
 public:
  explicit Matcher(Pieces expected) : expected_(std::move(expected)) {}

  void add(const std::uint8_t* data, std::size_t n) {
    while (n > 0) {
      if (at_ == piece_.size() && !next()) {
        if (mismatch_ == npos) mismatch_ = length_;  // more than expected
        length_ += n;
        return;
      }
      const std::size_t k = std::min(n, piece_.size() - at_);
      // memcmp first: a sanitizer checks it as one range, not byte by byte.
      if (mismatch_ == npos && std::memcmp(data, piece_.data() + at_, k) != 0) {
        const std::uint8_t* const differs =
            std::mismatch(data, data + k, piece_.begin() + at_).first;
        mismatch_ = length_ + static_cast<std::size_t>(differs - data);
      }
      data += k;
      n -= k;
      at_ += k;
      length_ += k;
    }
  }

  // The first offset at which the bytes differ from the expected ones, or at
  // which one of them ends before the other; npos if none.
  std::size_t finish() {
    if (mismatch_ == npos && (at_ < piece_.size() || next())) mismatch_ = length_;
    return mismatch_;
  }

 private:
  bool next() {
    while (index_ < expected_.size()) {
      piece_ = expected_[index_++]();
      at_ = 0;
      if (!piece_.empty()) return true;
    }
    return false;
  }

  Pieces expected_;
  std::size_t index_ = 0;
  Bytes piece_;
  std::size_t at_ = 0, length_ = 0, mismatch_ = npos;
};

struct Piped {
  int status = -1;  // -1: it did not end
  std::string err;
  std::size_t mismatch = npos;
};

// Runs argv in s with the input pieces on stdin, written in chunks of random
// length (a few of them tiny) with short pauses, so that the program's reads
// come back short, and stdout compared with the expected pieces as it comes:
// through a pipe, or else written to a file (for a file size limit). The
// pieces are made as they are needed.
Piped runPiped(const Scratch& s, const std::vector<std::string>& argv, const Pieces& input,
               const Pieces& expected, const ChildSetup& setup = {}, bool toFile = false) {
  int out[2] = {-1, -1};
  if (toFile) {
    out[1] = open(s.path(".stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  } else if (pipe2(out, O_CLOEXEC) != 0) {
    std::abort();
  }
  const int err = open(s.path(".stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (out[1] < 0 || err < 0) std::abort();
  Piped r;
  Matcher matcher(expected);
  {
    Child child(argv, s.path("."), out[1], err, setup);
    close(out[1]);
    close(err);
    const auto feedAll = [&] {
      std::mt19937 gen(static_cast<std::uint32_t>(input.size()));
      for (const auto& make : input) {
        const Bytes piece = make();
        for (std::size_t at = 0; at < piece.size();) {
          const std::size_t n = std::min<std::size_t>(
              piece.size() - at, gen() % 8 == 0 ? 1 + gen() % 16 : 1 + gen() % 65536);
          if (!child.feed(piece.data() + at, n)) return;  // the program stopped reading
          at += n;
          if (gen() % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
      }
    };
    std::thread writer([&] {
      feedAll();
      child.closeInput();
    });
    if (!toFile) {
      std::vector<std::uint8_t> buffer(1 << 20);
      for (;;) {
        pollfd ready = {out[0], POLLIN, 0};
        if (poll(&ready, 1, 60000) <= 0) break;  // a hang ends here, and fails below
        const ssize_t got = read(out[0], buffer.data(), buffer.size());
        if (got <= 0) break;
        matcher.add(buffer.data(), static_cast<std::size_t>(got));
      }
      close(out[0]);
    }
    r.status = child.wait(60);
    if (r.status < 0) kill(child.pid(), SIGKILL);
    child.wait(10);
    writer.join();
  }
  if (toFile) {
    const Bytes written = s.read(".stdout");
    matcher.add(written.data(), written.size());
  }
  r.mismatch = matcher.finish();
  const Bytes text = s.read(".stderr");
  r.err.assign(text.begin(), text.end());
  return r;
}

// Runs torvane on plan's blocks, or mellick on its records, with every thread
// count: each must write the other's pieces, with the same messages.
void expectSameForEveryCount(const std::string& program, const Plan& p) {
  const std::size_t n = p.lengths.size();
  const bool forward = program == torvane;
  const std::string messages = forward ? torvaneMessages(p, n) : mellickMessages(p, n);
  Scratch s;
  for (const std::string& threads : everyCount) {
    SCOPED_TRACE(threads);
    const Piped r = runPiped(s, {program, threads}, piecesOf(forward ? p.block : p.record, 0, n),
                             piecesOf(forward ? p.record : p.block, 0, n));
    EXPECT_EQ(r.status, 0) << r.err.substr(0, 2000);
    EXPECT_EQ(r.mismatch, npos) << "the output differs from byte " << r.mismatch;
    EXPECT_EQ(r.err, messages);
  }
}

// Writes the pieces to file name in s.
void writePieces(const Scratch& s, const std::string& name, const Pieces& pieces) {
  std::FILE* f = std::fopen(s.path(name).c_str(), "wb");
  if (!f) std::abort();
  for (const auto& make : pieces) {
    const Bytes piece = make();
    if (std::fwrite(piece.data(), 1, piece.size(), f) != piece.size()) std::abort();
  }
  if (std::fclose(f) != 0) std::abort();
}

// Where file name in s first differs from the expected pieces, or npos.
std::size_t mismatchOf(const Scratch& s, const std::string& name, const Pieces& expected) {
  Matcher matcher(expected);
  std::FILE* f = std::fopen(s.path(name).c_str(), "rb");
  if (!f) return 0;
  std::vector<std::uint8_t> buffer(1 << 20);
  for (std::size_t n; (n = std::fread(buffer.data(), 1, buffer.size(), f)) > 0;)
    matcher.add(buffer.data(), n);
  std::fclose(f);
  return matcher.finish();
}

// The same through regular files, which the programs code in place: their
// workers read and write their own blocks.
void expectSameThroughFiles(const std::string& program, const Plan& p) {
  const std::size_t n = p.lengths.size();
  const bool forward = program == torvane;
  Scratch s;
  writePieces(s, "in", piecesOf(forward ? p.block : p.record, 0, n));
  const std::string messages = forward ? torvaneMessages(p, n) : mellickMessages(p, n);
  for (const std::string& threads : everyCount) {
    SCOPED_TRACE(threads + " through files");
    const Outcome o = s.run(program + " " + threads + " <in >out");
    EXPECT_EQ(o.status, 0) << o.err.substr(0, 2000);
    const std::size_t mismatch = mismatchOf(s, "out", piecesOf(forward ? p.record : p.block, 0, n));
    EXPECT_EQ(mismatch, npos) << "the output differs from byte " << mismatch;
    EXPECT_EQ(o.err, messages);
  }
}

void expectSameForEveryCount(const Plan& p) {
  for (const std::string& program : {torvane, mellick}) {
    SCOPED_TRACE(program);
    expectSameForEveryCount(program, p);
    expectSameThroughFiles(program, p);
  }
}

TEST(Pipeline, ShortInputsAreTheSameForEveryThreadCount) {
  for (std::size_t length = 0; length <= 6; ++length) {
    SCOPED_TRACE(::testing::Message() << "length " << length);
    expectSameForEveryCount(planOf(makeBlock(Kind::text, length, 5)));
  }
}

// Under a sanitizer, runs of bytes, which sort in half the time of text.
TEST(Pipeline, BlockBoundariesAreTheSameForEveryThreadCount) {
  for (const std::size_t length : {full, 2 * full, 2 * full + 3, 2 * full + 7}) {
    SCOPED_TRACE(::testing::Message() << "length " << length);
    expectSameForEveryCount(planOf(makeBlock(sanitized ? Kind::runs : Kind::text, length,
                                             static_cast<std::uint32_t>(length))));
  }
}

// Far more blocks than slots, so that every slot is reused many times; fewer
// for mellick, whose blocks take ten times as long, and fewer again under a
// sanitizer, which leaves more blocks than slots up to -T7.
TEST(Pipeline, ManyBlocksAreTheSameForEveryThreadCount) {
  expectSameForEveryCount(torvane, manyBlocks(sanitized ? 16 : 256));
  expectSameForEveryCount(mellick, manyBlocks(sanitized ? 16 : 64));
  expectSameThroughFiles(torvane, manyBlocks(sanitized ? 16 : 64));
  expectSameThroughFiles(mellick, manyBlocks(sanitized ? 16 : 40));
}

// A byte value that block does not hold, for a tail that names no context.
std::uint8_t absentFrom(const Bytes& block) {
  bool seen[256] = {};
  for (const std::uint8_t b : block) seen[b] = true;
  return static_cast<std::uint8_t>(std::find(seen, seen + 256, false) - seen);
}

// Damage in block k: its tail names a context the block lacks, which the
// worker finds, or the stream ends two bytes into its payload, which the
// reader finds. Every block before k is written, nothing of k or after it.
TEST(Pipeline, DamagedBlockEndsTheRunAfterTheBlocksBeforeIt) {
  const std::size_t count = 6;
  const Plan p = manyBlocks(count);
  Scratch s;
  for (const std::size_t k : {std::size_t{0}, std::size_t{1}, count / 2}) {
    for (const bool inTail : {true, false}) {
      SCOPED_TRACE(::testing::Message() << "block " << k << (inTail ? " tail" : " cut short"));
      Pieces stream = piecesOf(p.record, 0, k);
      stream.push_back([&p, k, inTail] {
        Bytes r = p.record(k);
        const auto tail = r.begin() + (k == 0 ? 1 : 0);  // after the header byte
        if (!inTail) return Bytes(r.begin(), tail + st4::tailLength + 2);
        std::fill_n(tail, st4::tailLength, absentFrom(p.block(k)));
        return r;
      });
      if (inTail) {
        const Pieces rest = piecesOf(p.record, k + 1, p.lengths.size());
        stream.insert(stream.end(), rest.begin(), rest.end());
      }
      const std::string messages = mellickMessages(p, k) +
                                   (inTail ? mellickBlockMessages(p, k) : "") +
                                   "mellick: stdin: damaged stream\n";
      // Through files, the workers may have written blocks after k, which
      // must be gone.
      writePieces(s, "in", stream);
      for (const char* threads : {"-T1", "-T4"}) {
        SCOPED_TRACE(threads);
        const Piped r = runPiped(s, {mellick, threads}, stream, piecesOf(p.block, 0, k));
        EXPECT_EQ(r.status, 4);
        EXPECT_EQ(r.mismatch, npos) << "the output differs from byte " << r.mismatch;
        EXPECT_EQ(r.err, messages);
        const Outcome o = s.run(mellick + " " + threads + " <in >out");
        EXPECT_EQ(o.status, 4);
        const std::size_t mismatch = mismatchOf(s, "out", piecesOf(p.block, 0, k));
        EXPECT_EQ(mismatch, npos) << "through files, the output differs from byte " << mismatch;
        EXPECT_EQ(o.err, messages);
      }
    }
  }
}

// A block whose walk does not come back to its start is written, with the
// warning after its messages, and the run goes on to the end with status 4.
TEST(Pipeline, NotCyclicBlockIsWrittenAndTheRestFollow) {
  const std::size_t count = 5, k = 2;
  Plan p = manyBlocks(count);
  const Bytes text = makeBlock(Kind::text, full, 78);
  Bytes record = recordOf(text, false), restored(full);
  const auto n = static_cast<std::uint32_t>(full);
  const std::unique_ptr<st4_decoder, decltype(&st4_decoder_free)> decoder(st4_decoder_create(n),
                                                                          st4_decoder_free);
  ASSERT_TRUE(decoder);
  std::size_t at = st4::tailLength;
  for (int result = ST4_OK; result != ST4_NOT_CYCLIC; at += 4099) {
    ASSERT_LT(at + 4099, record.size()) << "no flipped byte leaves the walk off its start";
    record[at] ^= 1;
    result = st4_decode_block(decoder.get(), record.data() + st4::tailLength, record.data(),
                              restored.data(), n);
    if (result != ST4_NOT_CYCLIC) record[at] ^= 1;
  }
  // The flipped byte changes the contexts the payload gives, so its count is
  // the decoder's.
  p.contexts[k] = st4_decoder_contexts(decoder.get());
  Pieces stream = piecesOf(p.record, 0, p.lengths.size());
  stream[k] = [record] { return record; };
  Pieces expected = piecesOf(p.block, 0, p.lengths.size());
  expected[k] = [restored] { return restored; };
  std::string messages = mellickMessages(p, 0);
  for (std::size_t i = 0; i < p.lengths.size(); ++i)
    messages += mellickBlockMessages(p, i) + (i == k ? "warning: contexts not cyclic!\n" : "");
  Scratch s;
  for (const char* threads : {"-T1", "-T4"}) {
    SCOPED_TRACE(threads);
    const Piped r = runPiped(s, {mellick, threads}, stream, expected);
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.mismatch, npos) << "the output differs from byte " << r.mismatch;
    EXPECT_EQ(r.err, messages);
  }
}

// The input fails after k whole blocks and part of the next: the k blocks
// are written and nothing more, and the run ends, with any thread count.
TEST(Pipeline, ReadErrorEndsTheRunAfterTheWholeBlocks) {
  const std::size_t count = 6, k = 3;
  const Plan p = manyBlocks(count);
  ChildSetup setup;
  setup.resetInput = true;
  const auto part = [](const Bytes& piece) { return Bytes(piece.begin(), piece.begin() + 1000); };
  Scratch s;
  for (const char* threads : {"-T1", "-T4"}) {
    SCOPED_TRACE(threads);
    Pieces input = piecesOf(p.block, 0, k);
    input.push_back([&p, part] { return part(p.block(k)); });
    const Piped forward = runPiped(s, {torvane, threads}, input, piecesOf(p.record, 0, k), setup);
    EXPECT_EQ(forward.status, 3) << (forward.status < 0 ? "it did not end" : "");
    EXPECT_EQ(forward.mismatch, npos) << "the output differs from byte " << forward.mismatch;
    EXPECT_EQ(forward.err, torvaneMessages(p, k) + "torvane: stdin: Connection reset by peer\n");

    Pieces stream = piecesOf(p.record, 0, k);
    stream.push_back([&p, part] { return part(p.record(k)); });
    const Piped inverse = runPiped(s, {mellick, threads}, stream, piecesOf(p.block, 0, k), setup);
    EXPECT_EQ(inverse.status, 3) << (inverse.status < 0 ? "it did not end" : "");
    EXPECT_EQ(inverse.mismatch, npos) << "the output differs from byte " << inverse.mismatch;
    EXPECT_EQ(inverse.err, mellickMessages(p, k) + "mellick: stdin: Connection reset by peer\n");
  }
}

// The output file may grow to k whole blocks, so the write of block k fails
// with nothing of it written: the output holds the k blocks, and the run
// ends, with any thread count.
// Also with the input a named file, which the programs code in place, and
// with a limit inside a block, of which the bytes up to it stay.
TEST(Pipeline, WriteErrorEndsTheRunAfterTheWholeBlocks) {
  const std::size_t count = 6, k = 2;
  const Plan p = manyBlocks(count);
  Scratch s;
  writePieces(s, "plain", piecesOf(p.block, 0, count + 1));
  writePieces(s, "stream", piecesOf(p.record, 0, count + 1));
  const auto named = [](std::string text, const std::string& input) {
    return text.replace(text.find("stdin"), 5, input);
  };
  constexpr std::size_t inside = 1000;
  const auto part = [](const Bytes& piece) { return prefix(piece, inside); };
  for (const char* threads : {"-T1", "-T4"}) {
    for (const bool fromFile : {false, true}) {
      SCOPED_TRACE(::testing::Message() << threads << (fromFile ? " from a file" : " from a pipe"));
      const auto run = [&](const std::string& program, const char* file, const Pieces& input,
                           Pieces expected, long long limit) {
        ChildSetup setup;
        setup.fileSizeLimit = limit;
        if (!fromFile) return runPiped(s, {program, threads}, input, expected, setup, true);
        return runPiped(s, {program, threads, file}, {}, expected, setup, true);
      };
      const std::string forwardFails = torvaneMessages(p, k + 1) + "torvane: stdout: File too large\n";
      const std::string inverseFails = mellickMessages(p, k + 1) + "mellick: stdout: File too large\n";
      const std::size_t records = 1 + k * (st4::tailLength + full);
      const Piped forward = run(torvane, "plain", piecesOf(p.block, 0, count + 1),
                                piecesOf(p.record, 0, k), static_cast<long long>(records));
      EXPECT_EQ(forward.status, 3) << (forward.status < 0 ? "it did not end" : "");
      EXPECT_EQ(forward.mismatch, npos) << "the output differs from byte " << forward.mismatch;
      EXPECT_EQ(forward.err, fromFile ? named(forwardFails, "plain") : forwardFails);

      const Piped inverse = run(mellick, "stream", piecesOf(p.record, 0, count + 1),
                                piecesOf(p.block, 0, k), static_cast<long long>(k * full));
      EXPECT_EQ(inverse.status, 3) << (inverse.status < 0 ? "it did not end" : "");
      EXPECT_EQ(inverse.mismatch, npos) << "the output differs from byte " << inverse.mismatch;
      EXPECT_EQ(inverse.err, fromFile ? named(inverseFails, "stream") : inverseFails);

      Pieces upTo = piecesOf(p.block, 0, k);
      upTo.push_back([&p, part] { return part(p.block(k)); });
      const Piped within = run(mellick, "stream", piecesOf(p.record, 0, count + 1), upTo,
                               static_cast<long long>(k * full + inside));
      EXPECT_EQ(within.status, 3);
      EXPECT_EQ(within.mismatch, npos) << "the output differs from byte " << within.mismatch;
      EXPECT_EQ(within.err, fromFile ? named(inverseFails, "stream") : inverseFails);
    }
  }
}

// A read error through a regular file: standard input open only for
// writing. Coded in place (a regular output) or pumped (one appended to),
// the message and status are the same, and no output is written.
TEST(Pipeline, ReadErrorOfARegularFile) {
  Scratch s;
  s.write("plain", makeBlock(Kind::text, 2 * full + 7, 9));
  ASSERT_EQ(s.run(torvane + " plain stream").status, 0);
  for (const auto& [program, name, file] :
       {std::tuple{torvane, "torvane", "plain"}, std::tuple{mellick, "mellick", "stream"}}) {
    const std::string announced = program == torvane ? "Performing ST4 on stdin to stdout\n"
                                                     : "Performing inverse ST4 on stdin to stdout\n";
    for (const char* threads : {"-T1", "-T4"}) {
      for (const char* to : {">out", ">>out"}) {
        SCOPED_TRACE(::testing::Message() << name << " " << threads << " " << to);
        const Outcome o = s.run(": >out && " + program + " " + threads + " 0>>" + file + " " + to);
        EXPECT_EQ(o.status, 3);
        EXPECT_EQ(o.err, announced + name + ": stdin: Bad file descriptor\n");
        EXPECT_TRUE(s.read("out").empty());
      }
    }
  }
}

// Standard input and output as regular files at offsets of their own: the
// input is taken from where it stands and left at its end, the output
// written from where it stands and left after the bytes written; appended
// to, or holding the messages too, it is pumped, and gets what a pipe gets.
TEST(Pipeline, RegularFilesFromTheirOffsets) {
  Scratch s;
  const Bytes input = makeBlock(Kind::text, 2 * full + 7, 10);
  const Bytes skipped = bytes(std::string(1000, 'x'));
  s.write("plain", input);
  ASSERT_EQ(s.run(torvane + " plain stream").status, 0);
  const Bytes stream = s.read("stream");
  for (const auto& [program, in, out] :
       {std::tuple{torvane, input, stream}, std::tuple{mellick, stream, input}}) {
    s.write("in", concat({skipped, in}));
    for (const char* threads : {"-T1", "-T4"}) {
      SCOPED_TRACE(::testing::Message() << program << " " << threads);
      const std::string run = program + " " + threads;
      Outcome o = s.run("{ dd bs=1000 count=1 of=/dev/null 2>/dev/null; " + run +
                        " >out 2>/dev/null; cat >rest; } <in");
      EXPECT_EQ(o.status, 0);
      EXPECT_TRUE(s.read("out") == out) << "not the output of what followed the offset";
      EXPECT_TRUE(s.read("rest").empty()) << "the input left before its end";
      s.write("in.only", in);
      o = s.run("printf head >out && " + run + " <in.only >>out 2>/dev/null");
      EXPECT_EQ(o.status, 0);
      EXPECT_TRUE(s.read("out") == concat({bytes("head"), out})) << "appended";
      o = s.run("{ " + run + " <in.only 2>/dev/null; echo tail; } >out");
      EXPECT_EQ(o.status, 0);
      EXPECT_TRUE(s.read("out") == concat({out, bytes("tail\n")})) << "the output's offset";
      o = s.run(run + " <in.only >out 2>&1 && " + run + " <in.only 2>&1 | cat >piped");
      EXPECT_EQ(o.status, 0);
      EXPECT_TRUE(s.read("out") == s.read("piped")) << "the messages in the output";
    }
  }
}

// The messages after the first line, which names the files.
std::string blockLines(const std::string& messages) { return messages.substr(messages.find('\n') + 1); }

bool exists(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0;
}

// The input's length changes while it is read, after the first block is
// reported (its callback held by a full standard error): grown or cut, the
// run fails with a message and never ends as if the input were whole.
TEST(Pipeline, InputThatChangesAsItIsRead) {
  const std::size_t count = 6;
  const Plan p = manyBlocks(count);
  Scratch s;
  writePieces(s, "plain", piecesOf(p.block, 0, count + 1));
  writePieces(s, "stream", piecesOf(p.record, 0, count + 1));
  for (const auto& [program, name, file, lines] :
       {std::tuple{torvane, "torvane", "plain",
                   "Performing ST4 on plain to out\n" + blockLines(torvaneMessages(p, 1))},
        std::tuple{mellick, "mellick", "stream",
                   "Performing inverse ST4 on stream to out\n" + blockLines(mellickMessages(p, 1))}}) {
    for (const bool grow : {true, false}) {
      for (const char* threads : {"-T1", "-T3"}) {
        SCOPED_TRACE(::testing::Message() << name << " " << threads << (grow ? " grown" : " cut"));
        const Bytes original = s.read(file);
        int err[2];
        ASSERT_EQ(pipe2(err, O_CLOEXEC), 0);
        const int capacity = fcntl(err[1], F_GETPIPE_SZ);
        ASSERT_GT(capacity, static_cast<int>(lines.size()));
        const std::string fill(static_cast<std::size_t>(capacity) - lines.size(), 'x');
        ASSERT_EQ(write(err[1], fill.data(), fill.size()), static_cast<ssize_t>(fill.size()));
        std::string text;
        int status;
        {
          Child child({program, threads, file, "out"}, s.path("."),
                      open("/dev/null", O_WRONLY | O_CLOEXEC), err[1]);
          close(err[1]);
          int queued = 0;
          for (int tries = 0; tries < 20000 && queued < capacity; ++tries) {
            ASSERT_EQ(ioctl(err[0], FIONREAD, &queued), 0);
            if (queued < capacity) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          }
          ASSERT_EQ(queued, capacity) << "the first block was not reported";
          if (grow) {
            ASSERT_EQ(s.run("printf more >>" + std::string(file)).status, 0);
          } else {
            ASSERT_EQ(truncate(s.path(file).c_str(), static_cast<off_t>(full + full / 2)), 0);
          }
          char buffer[4096];
          for (ssize_t n; (n = read(err[0], buffer, sizeof buffer)) > 0;)
            text.append(buffer, static_cast<std::size_t>(n));
          close(err[0]);
          status = child.wait(60);
        }
        s.write(file, original);
        EXPECT_EQ(status, 3);
        EXPECT_TRUE(endsWith(text, name + std::string(": ") + file +
                                       ": file changed as it was read\n"))
            << text.substr(fill.size());
        if (program == torvane) {
          EXPECT_FALSE(exists(s.path("out"))) << "torvane must remove a partial stream";
        }
      }
    }
  }
}

}  // namespace
