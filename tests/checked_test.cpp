// The checked form of the stream: its bytes, built here field by field from
// the documented layout and the plain form's records; the same bytes from
// every call, in pieces, at offsets and with threads; checked streams one
// after another; the parameters and flags that ask for it; and every cut and
// every changed byte failing with the blocks before the fault kept whole.
// Labelled threads, for a run under ThreadSanitizer.
#define XXH_INLINE_ALL
#include <xxhash.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "api_support.h"

namespace {

constexpr std::size_t full = ST4_BLOCK_SIZE;

// An encode stream of the checked form, or a decode stream that tells a
// first byte of neither form apart when tell is set.
Stream checkedStream(bool encode, int threads, bool checked = true) {
  Stream s = makeStream(encode, threads);
  if (st4_stream_set_parameter(s.get(), encode ? ST4_PARAMETER_CHECKED : ST4_PARAMETER_TELL_FORMAT,
                               checked) != ST4_OK)
    std::abort();
  return s;
}

void put(Bytes& to, std::uint64_t value, std::size_t bytes) {
  for (std::size_t i = 0; i < bytes; ++i) to.push_back(static_cast<std::uint8_t>(value >> 8 * i));
}

// The checked stream of input as the layout gives it: the magic, version 1
// and no flags; for block i its length, the record of the plain stream, and
// XXH3-64 of its bytes with seed i; a length of 0, the block count, the
// input's length and the chain of the checksums.
Bytes checkedStreamOf(const Bytes& input) {
  const Coded plain = encodeStream(input, 1);
  if (plain.result != ST4_OK) std::abort();
  Bytes s = {0x89, 'S', 'T', '4', 1, 0};
  std::size_t record = 1;  // past the plain form's header byte
  std::uint64_t chain = 0, blocks = 0;
  for (std::size_t at = 0; at < input.size(); at += full, ++blocks) {
    const std::size_t n = std::min(full, input.size() - at);
    put(s, n, 4);
    const std::size_t length = n >= ST4_MIN_BLOCK ? ST4_TAIL_SIZE + n : n;
    s.insert(s.end(), plain.bytes.begin() + static_cast<std::ptrdiff_t>(record),
             plain.bytes.begin() + static_cast<std::ptrdiff_t>(record + length));
    record += length;
    const std::uint64_t sum = XXH3_64bits_withSeed(input.data() + at, n, blocks);
    put(s, sum, 8);
    Bytes bytes;
    put(bytes, sum, 8);
    chain = XXH3_64bits_withSeed(bytes.data(), bytes.size(), chain);
  }
  put(s, 0, 4);
  put(s, blocks, 8);
  put(s, input.size(), 8);
  put(s, chain, 8);
  return s;
}

Coded encodeChecked(const Bytes& input, int threads) {
  return codeStream(
      [](const std::uint8_t* src, std::size_t size, std::uint8_t* dst, std::size_t capacity,
         std::size_t* written, int t) {
        return st4_encode2(src, size, dst, capacity, written, t, ST4_FLAG_CHECKED);
      },
      [](std::size_t size) { return st4_encode2_bound(size, ST4_FLAG_CHECKED); }, input, threads);
}

struct Streamed {
  int result = ST4_OK;
  Bytes bytes;
  std::vector<st4_block_info> blocks;
};

// Codes src on stream s in pieces of piece bytes into a room of room bytes.
Streamed streamed(st4_stream* s, const Bytes& src, std::size_t piece, std::size_t room) {
  Streamed r;
  st4_stream_set_callback(s, record, &r.blocks);
  const Coded c = codePieces(s, src, piece, room);
  r.result = c.result;
  r.bytes = c.bytes;
  return r;
}

struct Placed {
  const Bytes* src;
  Bytes dst;
  std::vector<st4_block_info> blocks;
};

int readPlaced(void* opaque, std::uint8_t* dst, std::size_t n, std::uint64_t at) {
  const auto& p = *static_cast<const Placed*>(opaque);
  if (at + n > p.src->size()) return ENODATA;
  std::memcpy(dst, p.src->data() + at, n);
  return 0;
}

int writePlaced(void* opaque, const std::uint8_t* src, std::size_t n, std::uint64_t at) {
  auto& p = *static_cast<Placed*>(opaque);
  if (at + n > p.dst.size()) return EFBIG;
  std::memcpy(p.dst.data() + at, src, n);
  return 0;
}

// Codes src on stream s through st4_stream_code_at, as Streamed; with
// overlap, a stream of one thread reads and writes as its worker transforms.
Streamed codedAt(st4_stream* s, const Bytes& src, bool overlap = false) {
  if (st4_stream_set_parameter(s, ST4_PARAMETER_OVERLAP, overlap) != ST4_OK) std::abort();
  Placed p{&src, Bytes(st4_encode2_bound(src.size(), ST4_FLAG_CHECKED) + src.size()), {}};
  st4_stream_set_callback(s, record, &p.blocks);
  st4_io io = {src.size(), readPlaced, writePlaced, &p, 0, 0, 0};
  Streamed r;
  r.result = st4_stream_code_at(s, &io);
  r.bytes = prefix(p.dst, io.written);
  r.blocks = p.blocks;
  return r;
}

// The result and the bytes of every way to decode stream, which must agree;
// threads 1 and 3, pieces of several sizes, offsets, and the whole buffer
// (with ST4_OK for ST4_DONE).
Streamed decodedEveryWay(const Bytes& stream) {
  const Coded whole = decodeStream(stream, 1);
  Streamed first;
  bool have = false;
  for (const int threads : {1, 3}) {
    for (const std::size_t piece : {std::size_t{7}, std::size_t{65536}, SIZE_MAX}) {
      SCOPED_TRACE(::testing::Message() << threads << " threads, pieces of " << piece);
      const Streamed d = streamed(checkedStream(false, threads, false).get(), stream, piece, 4099);
      EXPECT_EQ(d.result == ST4_DONE ? ST4_OK : d.result, whole.result);
      EXPECT_TRUE(d.bytes == whole.bytes) << "not what st4_decode restores";
      if (!have) first = d;
      have = true;
      EXPECT_EQ(d.blocks.size(), first.blocks.size());
    }
    for (const bool overlap : {false, threads == 1}) {
      SCOPED_TRACE(::testing::Message() << threads << " threads, at offsets"
                                        << (overlap ? ", overlapped" : ""));
      const Streamed at = codedAt(checkedStream(false, threads, false).get(), stream, overlap);
      EXPECT_EQ(at.result, first.result);
      EXPECT_TRUE(at.bytes == first.bytes) << "not what st4_stream_code restores";
      EXPECT_EQ(at.blocks.size(), first.blocks.size());
    }
  }
  return first;
}

// Inputs where the framing changes.
const std::size_t lengths[] = {0, 1, 4, 5, 11, full, full + 1, full + 4, full + 5, 2 * full + 6};

TEST(Checked, LayoutFieldByField) {
  for (const std::size_t n : lengths) {
    SCOPED_TRACE(::testing::Message() << n << " bytes");
    const Bytes input = makeBlock(Kind::text, n, static_cast<std::uint32_t>(n));
    const Bytes expected = checkedStreamOf(input);
    const Coded c = encodeChecked(input, 1);
    EXPECT_EQ(c.result, ST4_OK);
    EXPECT_TRUE(c.bytes == expected) << "not the documented layout";
    EXPECT_EQ(st4_encode2_bound(n, ST4_FLAG_CHECKED), expected.size()) << "the bound is exact";
  }
  EXPECT_EQ(encodeChecked({}, 1).bytes.size(), 34u);
}

// The plain form stays the default and stays as it was.
TEST(Checked, PlainFormUnchanged) {
  for (const std::size_t n : lengths) {
    SCOPED_TRACE(::testing::Message() << n << " bytes");
    const Bytes input = makeBlock(Kind::binary, n, 3);
    const Coded plain = encodeStream(input, 1);
    const Coded flagless = codeStream(
        [](const std::uint8_t* src, std::size_t size, std::uint8_t* dst, std::size_t capacity,
           std::size_t* written,
           int t) { return st4_encode2(src, size, dst, capacity, written, t, 0); },
        [](std::size_t size) { return st4_encode2_bound(size, 0); }, input, 1);
    EXPECT_TRUE(flagless.bytes == plain.bytes);
    EXPECT_EQ(st4_encode2_bound(n, 0), st4_encode_bound(n));
    const Streamed unasked = streamed(checkedStream(true, 2, false).get(), input, 65536, 65536);
    EXPECT_TRUE(unasked.bytes == plain.bytes) << "a stream with the parameter at 0";
  }
}

TEST(Checked, EveryCallWritesAndReadsTheSameStream) {
  for (const std::size_t n : {std::size_t{0}, std::size_t{3}, std::size_t{11}, full + 5,
                              2 * full + 6}) {
    SCOPED_TRACE(::testing::Message() << n << " bytes");
    const Bytes input = makeBlock(Kind::text, n, 8);
    const Bytes expected = checkedStreamOf(input);
    for (const int threads : {1, 3}) {
      SCOPED_TRACE(::testing::Message() << threads << " threads");
      EXPECT_TRUE(encodeChecked(input, threads).bytes == expected) << "st4_encode2";
      for (const std::size_t piece : {std::size_t{7}, std::size_t{65536}, SIZE_MAX}) {
        const Streamed e = streamed(checkedStream(true, threads).get(), input, piece, 13);
        EXPECT_EQ(e.result, ST4_DONE);
        EXPECT_TRUE(e.bytes == expected) << "in pieces of " << piece;
      }
      for (const bool overlap : {false, threads == 1}) {
        const Streamed at = codedAt(checkedStream(true, threads).get(), input, overlap);
        EXPECT_EQ(at.result, ST4_DONE);
        EXPECT_TRUE(at.bytes == expected) << "at offsets" << (overlap ? ", overlapped" : "");
      }
    }
    const Streamed d = decodedEveryWay(expected);
    EXPECT_EQ(d.result, ST4_DONE);
    EXPECT_TRUE(d.bytes == input);
    ASSERT_EQ(d.blocks.size(), (n + full - 1) / full);
    for (std::size_t b = 0; b < d.blocks.size(); ++b) {
      EXPECT_EQ(d.blocks[b].index, b);
      EXPECT_EQ(d.blocks[b].size, std::min(full, n - b * full));
      EXPECT_EQ(d.blocks[b].result, ST4_OK);
    }
  }
}

// Checked streams of inputs one after another, and those inputs one after
// another, with the number of blocks.
struct Joined {
  Bytes streams, inputs;
  std::size_t blocks = 0;
};

Joined joined(std::initializer_list<Bytes> inputs) {
  Joined j;
  for (const Bytes& input : inputs) {
    const Bytes stream = checkedStreamOf(input);
    j.streams.insert(j.streams.end(), stream.begin(), stream.end());
    j.inputs.insert(j.inputs.end(), input.begin(), input.end());
    j.blocks += (input.size() + full - 1) / full;
  }
  return j;
}

// Several checked streams restore to their inputs one after another, whatever
// comes first: a short first stream has the decoder build its contexts again
// for the longer blocks after it, and raw blocks first have it start its
// workers later in the input.
TEST(Checked, StreamsOneAfterAnother) {
  const Joined cases[] = {
      joined({makeBlock(Kind::text, 40, 1), {}, makeBlock(Kind::binary, 3, 2),
              makeBlock(Kind::text, 2 * full + 6, 3), makeBlock(Kind::runs, 9, 4),
              makeBlock(Kind::random, full, 5)}),
      joined({bytes("ab"), {}, bytes("cde"), makeBlock(Kind::text, full + 6, 6), bytes("f")}),
  };
  for (const Joined& j : cases) {
    SCOPED_TRACE(::testing::Message() << j.blocks << " blocks");
    const Streamed d = decodedEveryWay(j.streams);
    EXPECT_EQ(d.result, ST4_DONE);
    EXPECT_TRUE(d.bytes == j.inputs) << "not the inputs one after another";
    ASSERT_EQ(d.blocks.size(), j.blocks);
    for (std::size_t b = 0; b < j.blocks; ++b) EXPECT_EQ(d.blocks[b].index, b) << "numbered on";
  }
}

// A decode stream reset between inputs keeps its workers and contexts, for
// raw blocks before its first sorted one too, and builds them anew, once the
// raw blocks are out, where they are too small.
TEST(Checked, ResetDecodeStreams) {
  const Bytes big = makeBlock(Kind::text, full + 6, 1);
  const Joined inputs[] = {joined({makeBlock(Kind::text, 40, 2)}), joined({bytes("abc"), big}),
                           joined({bytes("abc"), big}), joined({bytes("x")})};
  for (const bool atOffsets : {false, true}) {
    SCOPED_TRACE(atOffsets ? "at offsets" : "in pieces");
    const Stream s = checkedStream(false, 3);
    for (const Joined& j : inputs) {
      const Streamed d =
          atOffsets ? codedAt(s.get(), j.streams) : streamed(s.get(), j.streams, 65536, 65536);
      EXPECT_EQ(d.result, ST4_DONE);
      EXPECT_TRUE(d.bytes == j.inputs);
      ASSERT_EQ(st4_stream_reset(s.get()), ST4_OK);
    }
  }
}

TEST(Checked, ResetKeepsTheForm) {
  const Stream s = checkedStream(true, 2);
  const Bytes a = makeBlock(Kind::text, full + 9, 1), b = makeBlock(Kind::text, 100, 2);
  EXPECT_TRUE(streamed(s.get(), a, 65536, 65536).bytes == checkedStreamOf(a));
  ASSERT_EQ(st4_stream_reset(s.get()), ST4_OK);
  EXPECT_TRUE(streamed(s.get(), b, 65536, 65536).bytes == checkedStreamOf(b));
  ASSERT_EQ(st4_stream_reset(s.get()), ST4_OK);
  ASSERT_EQ(st4_stream_set_parameter(s.get(), ST4_PARAMETER_CHECKED, 0), ST4_OK);
  EXPECT_TRUE(streamed(s.get(), b, 65536, 65536).bytes == encodeStream(b, 1).bytes);
}

TEST(Checked, ParametersAndFlags) {
  const Stream encode(st4_encode_stream_create(1)), decode(st4_decode_stream_create(1));
  ASSERT_TRUE(encode && decode);
  for (const long long bad : {-1LL, 2LL})
    EXPECT_EQ(st4_stream_set_parameter(encode.get(), ST4_PARAMETER_CHECKED, bad),
              ST4_ERROR_ARGUMENT);
  EXPECT_EQ(st4_stream_set_parameter(decode.get(), ST4_PARAMETER_CHECKED, 1), ST4_ERROR_ARGUMENT)
      << "decode streams read both forms by themselves";
  EXPECT_EQ(st4_stream_set_parameter(encode.get(), ST4_PARAMETER_TELL_FORMAT, 1),
            ST4_ERROR_ARGUMENT);
  EXPECT_EQ(st4_stream_set_parameter(decode.get(), ST4_PARAMETER_TELL_FORMAT, 2),
            ST4_ERROR_ARGUMENT);

  EXPECT_EQ(st4_encode2_bound(10, 2), 0u) << "an unknown flag";
  Bytes room(100);
  std::size_t written = 0;
  const Bytes input = bytes("abracadabra");
  EXPECT_EQ(st4_encode2(input.data(), input.size(), room.data(), room.size(), &written, 1, 2),
            ST4_ERROR_ARGUMENT);
  const std::size_t bound = st4_encode2_bound(input.size(), ST4_FLAG_CHECKED);
  EXPECT_EQ(st4_encode2(input.data(), input.size(), room.data(), bound - 1, &written, 1,
                        ST4_FLAG_CHECKED),
            ST4_ERROR_DST_SIZE);
  EXPECT_EQ(st4_encode2(nullptr, 0, nullptr, 0, &written, 1, ST4_FLAG_CHECKED), ST4_ERROR_DST_SIZE)
      << "the empty input's checked stream needs room";
}

// A first byte of neither form is damage unless the caller asks to tell it
// apart; the whole-buffer call keeps damage.
TEST(Checked, FormatErrorWhenAsked) {
  for (const Bytes& stream : {Bytes{0x16, 1, 2, 3, 4, 5, 6}, bytes("\x89PNG\r\n"), bytes("\x89SX")}) {
    SCOPED_TRACE(::testing::Message() << "first bytes " << int{stream[0]} << " " << int{stream[1]});
    EXPECT_EQ(streamed(checkedStream(false, 1, true).get(), stream, 3, 100).result, ST4_ERROR_FORMAT);
    EXPECT_EQ(codedAt(checkedStream(false, 1, true).get(), stream).result, ST4_ERROR_FORMAT);
    EXPECT_EQ(streamed(checkedStream(false, 1, false).get(), stream, 3, 100).result,
              ST4_ERROR_DAMAGED);
    EXPECT_EQ(decodeStream(stream, 1).result, ST4_ERROR_DAMAGED);
  }
  // The magic's first byte, and nothing after it, is a checked stream cut short.
  EXPECT_EQ(decodeStream({0x89}, 1).result, ST4_ERROR_TRUNCATED);
}

// Whether decoding stream, a changed or cut copy of the checked stream of
// input, failed as it must: with no ST4_OK, and with whole blocks of the
// input restored before the fault and no more.
void expectFails(const Bytes& stream, const Bytes& input, std::initializer_list<int> results,
                 int threads = 1) {
  const Coded d = decodeStream(stream, threads);
  EXPECT_NE(std::find(results.begin(), results.end(), d.result), results.end())
      << "result " << d.result;
  EXPECT_TRUE(d.bytes.size() % full == 0 || d.bytes.size() == input.size())
      << d.bytes.size() << " bytes restored: not whole blocks";
  EXPECT_TRUE(d.bytes == prefix(input, d.bytes.size())) << "not the blocks before the fault";
}

// The damage a changed byte can be taken for. A first byte changed to a
// header byte turns the rest into a plain stream, whose damage may also show
// as a block not cyclic.
const std::initializer_list<int> changed = {ST4_ERROR_CHECKSUM, ST4_ERROR_DAMAGED,
                                            ST4_ERROR_TRUNCATED, ST4_ERROR_TRAILING};
const std::initializer_list<int> changedFirst = {ST4_ERROR_DAMAGED, ST4_NOT_CYCLIC};

// Every cut and every single-byte change, to each of the 255 other values, of
// streams of one block: sorted, raw and none.
TEST(Checked, EveryCutAndChangeOfShortStreamsFails) {
  for (const Bytes& input : {makeBlock(Kind::text, 40, 7), bytes("xyz"), Bytes{}}) {
    SCOPED_TRACE(::testing::Message() << input.size() << " bytes");
    const Bytes stream = checkedStreamOf(input);
    for (std::size_t n = 1; n < stream.size(); ++n) {
      SCOPED_TRACE(::testing::Message() << "cut to " << n);
      expectFails(prefix(stream, n), input, {ST4_ERROR_TRUNCATED});
    }
    for (std::size_t at = 0; at < stream.size(); ++at) {
      for (int value = 0; value < 256; ++value) {
        if (value == stream[at]) continue;
        SCOPED_TRACE(::testing::Message() << "byte " << at << " made " << value);
        Bytes damaged = stream;
        damaged[at] = static_cast<std::uint8_t>(value);
        expectFails(damaged, input, at == 0 && value <= 21 ? changedFirst : changed);
      }
    }
  }
}

// A stream of three blocks, two of them full: a cut before every byte that is
// no payload byte (the frame, the lengths, the tails, the checksums, the end
// record) and before a sample of payload bytes, and changes of each of those
// bytes by the masks below.
TEST(Checked, CutsAndChangesOfAThreeBlockStreamFail) {
  const Bytes input = makeBlock(Kind::runs, 2 * full + 100, 11);
  const Bytes stream = checkedStreamOf(input);
  std::vector<std::size_t> framing;  // offsets of the bytes that are not payload
  for (std::size_t at = 0; at < 6; ++at) framing.push_back(at);
  std::size_t at = 6;
  for (std::size_t left = input.size(); left > 0;) {
    const std::size_t n = std::min(full, left);
    for (std::size_t i = 0; i < 8; ++i) framing.push_back(at + i);  // length and tail
    at += 8 + n;
    for (std::size_t i = 0; i < 8; ++i) framing.push_back(at + i);  // checksum
    at += 8;
    left -= n;
  }
  for (std::size_t i = 0; i < 28; ++i) framing.push_back(at + i);
  ASSERT_EQ(at + 28, stream.size());

  // Three threads take the blocks at once; a sanitizer, which makes each ten
  // times as slow or more, gets fewer cases.
  constexpr int threads = 3;
  constexpr bool sanitized = underAddressSanitizer || underThreadSanitizer;
  std::vector<std::size_t> cuts = framing;
  std::vector<std::size_t> payload;
  std::mt19937 gen(5);
  for (int i = 0; i < (sanitized ? 8 : 30); ++i) {
    const std::size_t p = gen() % stream.size();
    if (std::find(framing.begin(), framing.end(), p) != framing.end()) continue;
    payload.push_back(p);
    cuts.push_back(p);
  }
  for (const std::size_t n : cuts) {
    if (n == 0 || n >= stream.size()) continue;
    SCOPED_TRACE(::testing::Message() << "cut to " << n);
    expectFails(prefix(stream, n), input, {ST4_ERROR_TRUNCATED}, threads);
  }
  // A full block's length 00 00 20 00 becomes 0, the end record's mark, by
  // 0x20, and a shorter block by 0x30.
  const std::vector<int> flips =
      sanitized ? std::vector<int>{0x20, 0xFF} : std::vector<int>{0x01, 0x20, 0x30, 0xFF};
  for (const auto* offsets : {&framing, &payload}) {
    for (const std::size_t p : *offsets) {
      for (const int flip : flips) {
        SCOPED_TRACE(::testing::Message() << "byte " << p << " xor " << flip);
        Bytes damaged = stream;
        damaged[p] = static_cast<std::uint8_t>(damaged[p] ^ flip);
        expectFails(damaged, input, p == 0 && damaged[p] <= 21 ? changedFirst : changed, threads);
      }
    }
  }
}

// What comes after an end record: another checked stream, or garbage.
TEST(Checked, TrailingBytes) {
  const Bytes input = makeBlock(Kind::text, full + 3, 2);
  const Bytes stream = checkedStreamOf(input);
  for (const Bytes& after : {Bytes{0}, bytes("\x89STX"), bytes("\x89ST4\x02"), Bytes{0x03, 'a'},
                             bytes("\x89ST")}) {
    SCOPED_TRACE(::testing::Message() << after.size() << " bytes after the end record");
    const Streamed d = decodedEveryWay(concat({stream, after}));
    const int expected = after.size() == 3   ? ST4_ERROR_TRUNCATED
                         : after.size() == 5 ? ST4_ERROR_DAMAGED
                                             : ST4_ERROR_TRAILING;
    EXPECT_EQ(d.result, expected);
    EXPECT_TRUE(d.bytes == input) << "the stream before stays restored";
  }
}

}  // namespace
