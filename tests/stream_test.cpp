// Streams in pieces: the bytes must not depend on how the input is cut, how
// small the output room is, or how many threads work; blocks are reported in
// order; damage comes after the blocks before it; calls out of turn fail.
// Labelled threads, for a run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "api_support.h"

namespace {

constexpr std::size_t full = ST4_BLOCK_SIZE;

struct Streamed {
  int result = ST4_OK;
  Bytes bytes;
  std::vector<st4_block_info> blocks;
  std::size_t calls = 0;
};

// Codes src in pieces of piece bytes into an output room of room bytes, the
// input's end told with its last piece, as the header's loop does.
Streamed streamed(bool encode, const Bytes& src, std::size_t piece, std::size_t room,
                  int threads) {
  const Stream s = makeStream(encode, threads);
  Streamed r;
  st4_stream_set_callback(s.get(), record, &r.blocks);
  Coded c = codePieces(s.get(), src, piece, room, &r.calls);
  r.result = c.result;
  r.bytes = std::move(c.bytes);
  return r;
}

struct Cut {
  std::size_t piece, room;
};

// st4_stream_code_at on an input and output in memory, whose reads fail
// from one offset of the input on and whose writes from one of the output.
struct Placed {
  const Bytes* src = nullptr;
  Bytes dst;
  std::uint64_t readFails = UINT64_MAX, writeFails = UINT64_MAX;
  std::thread::id caller = std::this_thread::get_id();
  std::vector<st4_block_info> blocks;
  std::atomic<bool> reported{false};
  std::atomic<bool> early{false};  // output before the first callback, or its own elsewhere
  // A read, and a write, outside the caller's thread.
  std::atomic<bool> readElsewhere{false}, writtenElsewhere{false};
};

int readPlaced(void* opaque, std::uint8_t* dst, std::size_t n, std::uint64_t at) {
  auto& p = *static_cast<Placed*>(opaque);
  if (std::this_thread::get_id() != p.caller) p.readElsewhere = true;
  if (at + n > p.readFails) return EIO;
  if (at + n > p.src->size()) return ENODATA;
  std::memcpy(dst, p.src->data() + at, n);
  return 0;
}

int writePlaced(void* opaque, const std::uint8_t* src, std::size_t n, std::uint64_t at) {
  auto& p = *static_cast<Placed*>(opaque);
  if (!p.reported || (at == 0 && std::this_thread::get_id() != p.caller)) p.early = true;
  if (std::this_thread::get_id() != p.caller) p.writtenElsewhere = true;
  if (at + n > p.writeFails) return ENOSPC;
  if (at + n > p.dst.size()) return EFBIG;
  std::memcpy(p.dst.data() + at, src, n);
  return 0;
}

void recordPlaced(const st4_block_info* block, void* opaque) {
  auto& p = *static_cast<Placed*>(opaque);
  if (std::this_thread::get_id() != p.caller) p.early = true;
  p.blocks.push_back(*block);
  p.reported = true;
}

struct AtResult {
  int result;
  st4_io io;
  Bytes bytes;  // the output's first io.written bytes
  std::vector<st4_block_info> blocks;
  bool readElsewhere;
};

// A thread count, and with one thread whether its writes overlap the reads
// and transforms.
struct AtThreads {
  int count;
  bool overlap;
};

std::ostream& operator<<(std::ostream& out, const AtThreads& t) {
  return out << t.count << (t.overlap ? " thread, overlapped" : " threads");
}

AtResult codedAt(bool encode, const Bytes& src, AtThreads threads,
                 std::uint64_t readFails = UINT64_MAX, std::uint64_t writeFails = UINT64_MAX) {
  const Stream s = makeStream(encode, threads.count);
  if (threads.overlap) st4_stream_set_parameter(s.get(), ST4_PARAMETER_OVERLAP, 1);
  Placed p;
  p.src = &src;
  p.dst.resize(st4_encode_bound(src.size()) + 1);
  p.readFails = readFails;
  p.writeFails = writeFails;
  st4_stream_set_callback(s.get(), recordPlaced, &p);
  AtResult r{ST4_OK, {src.size(), readPlaced, writePlaced, &p, 0, 0, 0}, {}, {}, false};
  r.result = st4_stream_code_at(s.get(), &r.io);
  EXPECT_FALSE(p.early) << "output before the first block's callback, or a callback elsewhere";
  if (threads.count == 1) {
    EXPECT_FALSE(p.writtenElsewhere) << "one thread writes in the caller's";
    if (!threads.overlap) {
      EXPECT_FALSE(p.readElsewhere) << "one thread reads in the caller's";
    }
  }
  r.bytes = prefix(p.dst, std::min<std::size_t>(r.io.written, p.dst.size()));
  r.blocks = p.blocks;
  r.readElsewhere = p.readElsewhere;
  return r;
}

void expectSameBlocks(const std::vector<st4_block_info>& a, const std::vector<st4_block_info>& b) {
  ASSERT_EQ(a.size(), b.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    SCOPED_TRACE(::testing::Message() << "block " << i);
    EXPECT_EQ(a[i].index, b[i].index);
    EXPECT_EQ(a[i].size, b[i].size);
    EXPECT_EQ(a[i].sorted, b[i].sorted);
    EXPECT_EQ(a[i].result, b[i].result);
    EXPECT_EQ(a[i].contexts, b[i].contexts);
  }
}

// What st4_stream_code_at gives must be what st4_stream_code gives.
void expectSameAsPieces(bool encode, const Bytes& src, AtThreads threads) {
  const Streamed pieces = streamed(encode, src, 65536, 65536, threads.count);
  const AtResult at = codedAt(encode, src, threads);
  EXPECT_EQ(at.result, pieces.result);
  EXPECT_EQ(at.io.written, pieces.bytes.size());
  EXPECT_TRUE(at.bytes == pieces.bytes) << "other output";
  expectSameBlocks(at.blocks, pieces.blocks);
}

// Inputs where the framing changes, each with its stream from st4_encode.
class StreamPieces : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    inputs = new std::vector<Bytes>;
    for (const std::size_t n : {0ul, 1ul, 2ul, 3ul, 4ul, 5ul, 6ul, full, full + 1, full + 5,
                                2 * full + 6})
      inputs->push_back(makeBlock(Kind::text, n, static_cast<std::uint32_t>(n)));
    streams = new std::vector<Bytes>;
    contexts = new std::vector<std::vector<std::size_t>>;
    for (const Bytes& input : *inputs) {
      const Coded c = encodeStream(input, 1);
      if (c.result != ST4_OK) std::abort();
      streams->push_back(c.bytes);
      contexts->emplace_back();
      for (std::size_t at = 0; at < input.size(); at += full) {
        const std::size_t n = std::min(full, input.size() - at);
        contexts->back().push_back(n >= ST4_MIN_BLOCK ? distinctContexts(input, at, n) : 0);
      }
    }
  }
  static void TearDownTestSuite() {
    delete inputs;
    delete streams;
    delete contexts;
  }
  static std::vector<Bytes>* inputs;
  static std::vector<Bytes>* streams;
  static std::vector<std::vector<std::size_t>>* contexts;  // of each block of each input
};

std::vector<Bytes>* StreamPieces::inputs = nullptr;
std::vector<Bytes>* StreamPieces::streams = nullptr;
std::vector<std::vector<std::size_t>>* StreamPieces::contexts = nullptr;

TEST_F(StreamPieces, SameBytesForEveryCutAndThreadCount) {
  const Cut cuts[] = {{7, 13}, {65536, 65536}, {(1 << 20) + 3, 3 * full}, {SIZE_MAX, 4099}};
  for (std::size_t i = 0; i < inputs->size(); ++i) {
    const Bytes& input = (*inputs)[i];
    const Bytes& stream = (*streams)[i];
    for (const Cut& cut : cuts) {
      for (const int threads : {1, 3, 0}) {
        SCOPED_TRACE(::testing::Message() << input.size() << " bytes in pieces of " << cut.piece
                                          << ", room " << cut.room << ", " << threads
                                          << " threads");
        const Streamed e = streamed(true, input, cut.piece, cut.room, threads);
        EXPECT_EQ(e.result, ST4_DONE);
        EXPECT_TRUE(e.bytes == stream) << "another stream";
        const Streamed d = streamed(false, stream, cut.piece, cut.room, threads);
        EXPECT_EQ(d.result, ST4_DONE);
        EXPECT_TRUE(d.bytes == input) << "other bytes restored";
        // Every block is reported once, in order, with its length, in both
        // directions alike.
        ASSERT_EQ(e.blocks.size(), (input.size() + full - 1) / full);
        ASSERT_EQ(d.blocks.size(), e.blocks.size());
        for (std::size_t b = 0; b < e.blocks.size(); ++b) {
          const std::size_t n = std::min(full, input.size() - b * full);
          for (const st4_block_info& info : {e.blocks[b], d.blocks[b]}) {
            EXPECT_EQ(info.index, b);
            EXPECT_EQ(info.size, n);
            EXPECT_EQ(info.sorted, n >= ST4_MIN_BLOCK);
            EXPECT_EQ(info.result, ST4_OK);
          }
          EXPECT_EQ(d.blocks[b].contexts, (*contexts)[i][b]);
        }
      }
    }
  }
}

// One byte at a time, in and out, is a cut like any other.
TEST_F(StreamPieces, OneByteAtATime) {
  for (std::size_t i = 0; i < inputs->size(); ++i) {
    const Bytes& input = (*inputs)[i];
    if (input.size() > full + 5) continue;
    SCOPED_TRACE(::testing::Message() << input.size() << " bytes");
    EXPECT_TRUE(streamed(true, input, 1, 1, 2).bytes == (*streams)[i]);
    EXPECT_TRUE(streamed(false, (*streams)[i], 1, 1, 2).bytes == input);
  }
}

// A call hands back at most one block's output, so that the block's report
// can come before its bytes are written and after those of the block before.
TEST_F(StreamPieces, EachCallEndsWithItsBlock) {
  const Bytes& input = inputs->back();
  const Stream s = makeStream(true, 1);
  std::vector<st4_block_info> blocks;
  st4_stream_set_callback(s.get(), record, &blocks);
  Bytes out(2 * streams->back().size());
  st4_in_buffer in = {input.data(), input.size(), 0};
  std::vector<std::size_t> lengths;
  int result;
  do {
    st4_out_buffer o = {out.data(), out.size(), 0};
    const std::size_t reported = blocks.size();
    result = st4_stream_code(s.get(), &o, &in, ST4_END);
    if (o.pos > 0) {
      lengths.push_back(o.pos);
      EXPECT_EQ(blocks.size(), reported + 1) << "a call with output reports its one block";
    }
  } while (result == ST4_OK);
  EXPECT_EQ(result, ST4_DONE);
  const std::size_t record = ST4_TAIL_SIZE + full;
  EXPECT_EQ(lengths, (std::vector<std::size_t>{1 + record, record, ST4_TAIL_SIZE + 6}));
}

// A flush hands back every whole block given so far and keeps the block
// being gathered, whatever the thread count; the stream then goes on.
TEST_F(StreamPieces, FlushHandsBackTheWholeBlocks) {
  const Bytes& input = inputs->back();
  const Bytes& stream = streams->back();
  for (const int threads : {1, 4}) {
    SCOPED_TRACE(::testing::Message() << threads << " threads");
    const Stream s = makeStream(true, threads);
    Bytes got, room(1 << 16);
    auto call = [&](st4_in_buffer& in, int mode) {
      st4_out_buffer out = {room.data(), room.size(), 0};
      const int r = st4_stream_code(s.get(), &out, &in, mode);
      got.insert(got.end(), room.begin(), room.begin() + static_cast<long>(out.pos));
      return r;
    };
    st4_in_buffer in = {input.data(), 2 * full + 1, 0};
    while (in.pos < in.size) ASSERT_EQ(call(in, ST4_RUN), ST4_OK);
    int r;
    while ((r = call(in, ST4_FLUSH)) == ST4_OK) {
    }
    EXPECT_EQ(r, ST4_DONE);
    EXPECT_TRUE(got == prefix(stream, 1 + 2 * (ST4_TAIL_SIZE + full))) << "not the two whole blocks";
    in = {input.data() + in.size, input.size() - in.size, 0};
    while ((r = call(in, ST4_END)) == ST4_OK) {
    }
    EXPECT_EQ(r, ST4_DONE);
    EXPECT_TRUE(got == stream);
  }
}

// The blocks before a damaged one come out in full, even through a small
// room, for every thread count; then the damage, reported again by every
// later call. A payload that no block sorts to is reported as a block; a
// break in the framing is not.
TEST_F(StreamPieces, DamageComesAfterTheBlocksBeforeIt) {
  const Bytes& input = inputs->back();
  const Bytes& stream = streams->back();
  const std::size_t second = 1 + ST4_TAIL_SIZE + full;
  Bytes badTail = stream;
  std::fill(badTail.begin() + static_cast<long>(second),
            badTail.begin() + static_cast<long>(second + ST4_TAIL_SIZE), 0xEE);
  Bytes badHeader = stream;
  badHeader[0] = 22;
  const struct {
    const char* why;
    Bytes stream;
    std::size_t restored;
    bool reported;
  } cases[] = {
      {"a tail that is no context of the second block", badTail, full, true},
      {"a third record cut to a payload of 3 bytes", prefix(stream, stream.size() - 3), 2 * full,
       false},
      {"a header byte above 21", badHeader, 0, false},
  };
  for (const auto& c : cases) {
    for (const int threads : {1, 3}) {
      SCOPED_TRACE(::testing::Message() << c.why << ", " << threads << " threads");
      const Streamed d = streamed(false, c.stream, 100000, 4096, threads);
      EXPECT_EQ(d.result, ST4_ERROR_DAMAGED);
      EXPECT_TRUE(d.bytes == prefix(input, c.restored)) << "not the blocks before the damage";
      const std::size_t blocks = c.restored / full + (c.reported ? 1 : 0);
      ASSERT_EQ(d.blocks.size(), blocks);
      if (c.reported) {
        EXPECT_EQ(d.blocks.back().result, ST4_ERROR_DAMAGED);
      }
    }
  }
  const Stream s = makeStream(false, 2);
  st4_in_buffer in = {badHeader.data(), badHeader.size(), 0};
  Bytes room(100);
  st4_out_buffer out = {room.data(), room.size(), 0};
  EXPECT_EQ(st4_stream_code(s.get(), &out, &in, ST4_RUN), ST4_ERROR_DAMAGED);
  EXPECT_EQ(st4_stream_code(s.get(), &out, &in, ST4_END), ST4_ERROR_DAMAGED) << "not final";
  EXPECT_EQ(out.pos, 0u);
}

// Under a sanitizer, which makes each block ten times as slow, fewer counts.
const bool sanitized = underAddressSanitizer || underThreadSanitizer;
const std::vector<AtThreads> atCounts =
    sanitized ? std::vector<AtThreads>{{1, false}, {1, true}, {3, false}}
              : std::vector<AtThreads>{{1, false}, {1, true}, {3, false}, {0, false}};
const std::vector<AtThreads> damageCounts =
    sanitized ? std::vector<AtThreads>{{1, true}, {3, false}}
              : std::vector<AtThreads>{{1, false}, {1, true}, {3, false}};

TEST_F(StreamPieces, AtOffsetsAsInPieces) {
  for (std::size_t i = 0; i < inputs->size(); ++i) {
    for (const AtThreads threads : atCounts) {
      SCOPED_TRACE(::testing::Message() << (*inputs)[i].size() << " bytes, " << threads
                                        << " threads");
      expectSameAsPieces(true, (*inputs)[i], threads);
      expectSameAsPieces(false, (*streams)[i], threads);
    }
  }
}

// The framing of a stream read at offsets is that of a stream in pieces:
// every cut and damage ends where it does there, after the same blocks.
TEST_F(StreamPieces, DamageAtOffsetsAsInPieces) {
  const Bytes& stream = streams->back();
  const std::size_t second = 1 + ST4_TAIL_SIZE + full, size = stream.size();
  std::vector<Bytes> damaged;
  for (const std::size_t n : {std::size_t{1}, std::size_t{2}, std::size_t{5}, std::size_t{6},
                              std::size_t{9}, second - 1, second, second + 1, second + 4,
                              second + 5, second + 9, size - 7, size - 3, size - 1})
    damaged.push_back(prefix(stream, n));
  Bytes badTail = stream;
  std::fill_n(badTail.begin() + static_cast<long>(second), ST4_TAIL_SIZE, 0xEE);
  damaged.push_back(badTail);
  for (const int header : {0, 3, 20, 22, 255}) {
    damaged.push_back(stream);
    damaged.back()[0] = static_cast<std::uint8_t>(header);
  }
  damaged.push_back(concat({stream, bytes("x")}));
  for (const Bytes& d : damaged) {
    for (const AtThreads threads : damageCounts) {
      SCOPED_TRACE(::testing::Message() << d.size() << " bytes from " << int{d[0]} << ", "
                                        << threads << " threads");
      expectSameAsPieces(false, d, threads);
    }
  }
}

// A failed read or write of block k: the blocks before it are handed back,
// block k is reported only when its read went through, and the first
// failure in stream order is the one told, whatever the thread count.
TEST_F(StreamPieces, FailuresAtOffsetsComeAfterTheBlocksBefore) {
  const Bytes& input = inputs->back();
  const Bytes& stream = streams->back();
  const std::size_t record = ST4_TAIL_SIZE + full;
  for (const AtThreads threads : {AtThreads{1, false}, AtThreads{1, true}, AtThreads{3, false}}) {
    for (std::size_t k = 0; k < 3; ++k) {
      SCOPED_TRACE(::testing::Message() << "block " << k << ", " << threads << " threads");
      const std::size_t encoded = k == 0 ? 0 : 1 + k * record;
      AtResult r = codedAt(true, input, threads, k * full + 1);
      EXPECT_EQ(r.result, ST4_ERROR_IO);
      EXPECT_EQ(r.io.error, EIO);
      EXPECT_EQ(r.io.writing, 0);
      EXPECT_EQ(r.blocks.size(), k);
      EXPECT_TRUE(r.bytes == prefix(stream, encoded));
      r = codedAt(true, input, threads, UINT64_MAX, encoded + 1);
      EXPECT_EQ(r.result, ST4_ERROR_IO);
      EXPECT_EQ(r.io.error, ENOSPC);
      EXPECT_EQ(r.io.writing, 1);
      EXPECT_EQ(r.blocks.size(), k + 1);
      EXPECT_TRUE(r.bytes == prefix(stream, encoded));

      r = codedAt(false, stream, threads, 1 + k * record + 1);
      EXPECT_EQ(r.result, ST4_ERROR_IO);
      EXPECT_EQ(r.io.writing, 0);
      EXPECT_EQ(r.blocks.size(), k);
      EXPECT_TRUE(r.bytes == prefix(input, k * full));
      r = codedAt(false, stream, threads, UINT64_MAX, k * full + 1);
      EXPECT_EQ(r.result, ST4_ERROR_IO);
      EXPECT_EQ(r.io.writing, 1);
      EXPECT_EQ(r.blocks.size(), k + 1);
      EXPECT_TRUE(r.bytes == prefix(input, k * full));
    }
  }
}

// Overlapped, one thread has a worker read and transform the blocks, and
// the caller's thread writes them behind it; otherwise the caller's thread
// does all. Either way it writes every block (codedAt checks).
TEST_F(StreamPieces, OverlapReadsAndTransformsInAWorker) {
  const Bytes& input = inputs->back();
  const Bytes& stream = streams->back();
  for (const bool overlap : {false, true}) {
    SCOPED_TRACE(overlap ? "overlapped" : "in order");
    const AtResult e = codedAt(true, input, {1, overlap});
    EXPECT_TRUE(e.bytes == stream);
    EXPECT_EQ(e.readElsewhere, overlap);
    const AtResult d = codedAt(false, stream, {1, overlap});
    EXPECT_TRUE(d.bytes == input);
    EXPECT_EQ(d.readElsewhere, overlap);
  }
}

TEST(StreamCalls, AtOffsetsOnlyOnAFreshStream) {
  const Bytes input = bytes("abracadabra");
  Placed p;
  p.src = &input;
  p.dst.resize(64);
  p.reported = true;
  st4_io io = {input.size(), readPlaced, writePlaced, &p, 0, 0, 0};
  EXPECT_EQ(st4_stream_code_at(nullptr, &io), ST4_ERROR_ARGUMENT);
  Stream s = makeStream(true, 2);
  EXPECT_EQ(st4_stream_code_at(s.get(), nullptr), ST4_ERROR_ARGUMENT);
  st4_io noRead = io, noWrite = io;
  noRead.read = nullptr;
  noWrite.write = nullptr;
  EXPECT_EQ(st4_stream_code_at(s.get(), &noRead), ST4_ERROR_ARGUMENT);
  EXPECT_EQ(st4_stream_code_at(s.get(), &noWrite), ST4_ERROR_ARGUMENT);
  EXPECT_EQ(st4_stream_code_at(s.get(), &io), ST4_DONE);
  EXPECT_EQ(st4_stream_code_at(s.get(), &io), ST4_ERROR_ARGUMENT) << "a second run";
  Bytes room(64);
  st4_in_buffer in = {input.data(), input.size(), 0};
  st4_out_buffer out = {room.data(), room.size(), 0};
  EXPECT_EQ(st4_stream_code(s.get(), &out, &in, ST4_END), ST4_ERROR_ARGUMENT);
  s = makeStream(true, 2);
  EXPECT_EQ(st4_stream_code(s.get(), &out, &in, ST4_RUN), ST4_OK);
  EXPECT_EQ(st4_stream_code_at(s.get(), &io), ST4_ERROR_ARGUMENT) << "a stream in pieces";
}

// The stream ends not cyclic when a block did, every block written.
TEST(StreamCalls, NotCyclicEndsTheStream) {
  // The tail "aabb" and the payload "babbab": a block's contexts that do not
  // come back to the tail.
  const Bytes stream = concat({{3}, bytes("aabb"), bytes("babbab")});
  const Coded whole = decodeStream(stream, 1);
  ASSERT_EQ(whole.result, ST4_NOT_CYCLIC);
  for (const int threads : {1, 2}) {
    const Streamed d = streamed(false, stream, 3, 2, threads);
    EXPECT_EQ(d.result, ST4_NOT_CYCLIC);
    EXPECT_EQ(d.bytes, whole.bytes);
    ASSERT_EQ(d.blocks.size(), 1u);
    EXPECT_EQ(d.blocks[0].result, ST4_NOT_CYCLIC);
    expectSameAsPieces(false, stream, {threads, false});
  }
}

TEST(StreamCalls, OutOfTurnCallsAreRefused) {
  EXPECT_EQ(st4_encode_stream_create(-1), nullptr);
  EXPECT_EQ(st4_decode_stream_create(-1), nullptr);
  EXPECT_EQ(st4_stream_set_callback(nullptr, record, nullptr), ST4_ERROR_ARGUMENT);
  st4_stream_free(nullptr);
  const Bytes input = bytes("abracadabra");
  Bytes room(64);
  const struct {
    const char* why;
    st4_in_buffer in;
    st4_out_buffer out;
    int mode;
  } bad[] = {
      {"input position past its size", {input.data(), 3, 4}, {room.data(), 64, 0}, ST4_RUN},
      {"output position past its size", {input.data(), 3, 0}, {room.data(), 64, 65}, ST4_RUN},
      {"null input with bytes", {nullptr, 3, 0}, {room.data(), 64, 0}, ST4_RUN},
      {"null output with room", {input.data(), 3, 0}, {nullptr, 64, 0}, ST4_RUN},
      {"an unknown mode", {input.data(), 3, 0}, {room.data(), 64, 0}, 3},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.why);
    const Stream s = makeStream(true, 1);
    st4_in_buffer in = c.in;
    st4_out_buffer out = c.out;
    EXPECT_EQ(st4_stream_code(s.get(), &out, &in, c.mode), ST4_ERROR_ARGUMENT);
    EXPECT_EQ(in.pos, c.in.pos);
    EXPECT_EQ(out.pos, c.out.pos);
  }
  const Stream s = makeStream(true, 1);
  EXPECT_EQ(st4_stream_code(s.get(), nullptr, nullptr, ST4_RUN), ST4_ERROR_ARGUMENT);
  // After the end has been given: the same input left, and ST4_END, or nothing.
  st4_in_buffer in = {input.data(), input.size(), 0};
  st4_out_buffer out = {room.data(), 1, 0};
  EXPECT_EQ(st4_stream_code(s.get(), &out, &in, ST4_END), ST4_OK);
  EXPECT_EQ(st4_stream_code(s.get(), &out, &in, ST4_RUN), ST4_ERROR_ARGUMENT);
  st4_in_buffer more = {input.data(), input.size(), 0};
  out = {room.data(), room.size(), 0};
  EXPECT_EQ(st4_stream_code(s.get(), &out, &more, ST4_END), ST4_ERROR_ARGUMENT);
}

}  // namespace
