// The public C API: arguments, result names, contexts reused across block
// sizes, and whole streams, damaged ones too, against the programs.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "api_support.h"

namespace {

// Both are used as the start of a command line, with arguments appended, and run through Scratch.
// Their own names are taken from what follows the last slash.
const std::string torvane = TORVANE;
const std::string mellick = MELLICK;
// Length of a full block. In a stream, such a block takes ST4_TAIL_SIZE more bytes than this,
// since its tail is stored in front of its payload.
constexpr std::size_t full = ST4_BLOCK_SIZE;

// Creates an encoder that its unique_ptr frees. A failed creation aborts the whole test program,
// so callers use the result without a null check. The capacity is narrowed to 32 bits and must
// fit.
Encoder makeEncoder(std::size_t capacity) {
  Encoder e(st4_encoder_create(static_cast<std::uint32_t>(capacity)), st4_encoder_free);
  if (!e) std::abort();
  return e;
}

// The decoder's counterpart of makeEncoder, with the same abort on failure and the same narrowing
// of the capacity.
Decoder makeDecoder(std::size_t capacity) {
  Decoder d(st4_decoder_create(static_cast<std::uint32_t>(capacity)), st4_decoder_free);
  if (!d) std::abort();
  return d;
}

// One block as the block calls exchange it: a payload exactly as long as the block, and
// ST4_TAIL_SIZE bytes of tail. Decoding needs both, and the block's length is known only from the
// payload's size.
struct Sorted {
  Bytes payload, tail;
};

// Encodes one block into buffers of exactly the needed sizes. A failure is recorded with EXPECT
// and the buffers are still returned, so a test goes on and may report follow-up mismatches.
Sorted encodeWith(st4_encoder* encoder, const Bytes& block) {
  Sorted s{Bytes(block.size()), Bytes(ST4_TAIL_SIZE)};
  EXPECT_EQ(st4_encode_block(encoder, block.data(), s.payload.data(),
                             static_cast<std::uint32_t>(block.size()), s.tail.data()),
            ST4_OK);
  return s;
}

// What one block decode gave. The result is kept rather than checked, so that a test can expect
// ST4_NOT_CYCLIC and still look at the bytes.
struct Restored {
  int result;
  Bytes out;
  std::uint32_t contexts;
};

// Decodes a payload and tail into a new buffer of the payload's length. The payload must not be
// longer than the decoder's capacity.
Restored decodeWith(st4_decoder* decoder, const Sorted& s) {
  Restored r{ST4_ERROR_DAMAGED, Bytes(s.payload.size()), 0};
  r.result = st4_decode_block(decoder, s.payload.data(), s.tail.data(), r.out.data(),
                              static_cast<std::uint32_t>(s.payload.size()));
  // Read after the decode, because the count is state of the decoder: it is 0 before any block and
  // is replaced as blocks are decoded.
  r.contexts = st4_decoder_contexts(decoder);
  return r;
}

TEST(ApiArguments, CreateTakesCapacitiesFromOneToTheBlockSize) {
  // The two sides of the valid range and the largest 32-bit value. The memory functions answer 0
  // for just the capacities that creation refuses.
  for (const std::uint32_t capacity : {0u, ST4_BLOCK_SIZE + 1u, UINT32_MAX}) {
    SCOPED_TRACE(::testing::Message() << "capacity " << capacity);
    EXPECT_EQ(st4_encoder_create(capacity), nullptr);
    EXPECT_EQ(st4_decoder_create(capacity), nullptr);
    EXPECT_EQ(st4_encoder_memory(capacity), 0u);
    EXPECT_EQ(st4_decoder_memory(capacity), 0u);
  }
  for (const std::uint32_t capacity : {1u, 4u, 5u, std::uint32_t{ST4_BLOCK_SIZE}}) {
    SCOPED_TRACE(::testing::Message() << "capacity " << capacity);
    const Encoder encoder(st4_encoder_create(capacity), st4_encoder_free);
    const Decoder decoder(st4_decoder_create(capacity), st4_decoder_free);
    EXPECT_NE(encoder, nullptr);
    // Asserted because st4_decoder_contexts also gives 0 for a null pointer, so the next check
    // would pass without a decoder.
    ASSERT_NE(decoder, nullptr);
    EXPECT_EQ(st4_decoder_contexts(decoder.get()), 0u) << "before any block";
  }
  // Freeing null must do nothing; these two calls pass by returning.
  st4_encoder_free(nullptr);
  st4_decoder_free(nullptr);
  EXPECT_EQ(st4_decoder_contexts(nullptr), 0u);
}

TEST(ApiArguments, MemoryGrowsWithCapacityAsDocumented) {
  std::size_t encoder = 0, decoder = 0;
  // The capacities must stay in ascending order, as each is compared with the one before it. After
  // the loop, encoder and decoder hold the figures for ST4_BLOCK_SIZE, which the checks further
  // down rely on.
  for (const std::uint32_t capacity :
       {1u, 5u, 4096u, 65536u, 1u << 20, std::uint32_t{ST4_BLOCK_SIZE}}) {
    SCOPED_TRACE(::testing::Message() << "capacity " << capacity);
    EXPECT_GT(st4_encoder_memory(capacity), encoder);
    EXPECT_GT(st4_decoder_memory(capacity), decoder);
    encoder = st4_encoder_memory(capacity);
    decoder = st4_decoder_memory(capacity);
  }
  // Contexts for short blocks take memory in proportion to them: no table
  // of the 65,536 byte pairs below 8 KiB, and no page rounding.
  for (const std::uint32_t capacity : {5u, 1200u, 8191u}) {
    SCOPED_TRACE(::testing::Message() << "short capacity " << capacity);
    // For a capacity of 1200 the limits come to 9,856 bytes for the encoder and 15,248 for the
    // decoder, well below what a table with an entry for each byte pair would add.
    EXPECT_LE(st4_encoder_memory(capacity), 8 * capacity + 256);
    EXPECT_LE(st4_decoder_memory(capacity), 11 * capacity + 2048);
  }
  // Buffers are mapped in whole pages, so a byte less may take as much, but
  // never more.
  EXPECT_LE(st4_encoder_memory(ST4_BLOCK_SIZE - 1), encoder);
  EXPECT_LE(st4_decoder_memory(ST4_BLOCK_SIZE - 1), decoder);
  // About 4 bytes a byte plus 256 KiB, and about 10 bytes a byte.
  constexpr std::size_t c = ST4_BLOCK_SIZE;
  // The two encoder limits lie only 4 KiB apart, so another table of more than that size fails
  // here, while the decoder may vary by one byte per byte of capacity.
  EXPECT_GE(encoder, 4 * c + 256 * 1024);
  EXPECT_LE(encoder, 4 * c + 260 * 1024);
  EXPECT_GE(decoder, 10 * c);
  EXPECT_LE(decoder, 11 * c);
}

// The address space of the process: VmSize, the first field of
// /proc/self/statm, in pages.
std::size_t mappedBytes() {
  std::FILE* const f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  unsigned long pages = 0;
  const bool read = std::fscanf(f, "%lu", &pages) == 1;
  std::fclose(f);
  // The kernel counts in pages, so 1,000 pages of 4,096 bytes give 4,096,000. A result of 0 means
  // that the file could not be opened or its first number not read.
  return read ? pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) : 0;
}

// How far the address space grows, a context on average, while contexts
// that report memory each are created together: so many that they map about
// 64 MiB, beside which the heap's own growth for their small parts, which
// depends on what was freed before, is lost.
template <typename Context>
double growthOfEach(Context* (*create)(std::uint32_t), void (*destroy)(Context*),
                    std::uint32_t capacity, std::size_t memory) {
  // A context that reports 512 KiB is created 128 times, and one that reports more than 64 MiB
  // once. The reported memory is the divisor and must not be 0, so the capacity has to be a valid
  // one.
  const std::size_t count = std::max<std::size_t>(1, (std::size_t{64} << 20) / memory);
  std::vector<Context*> contexts;
  // Reserved before the first measurement, so that the vector's own array is not counted as growth
  // and does not move while contexts are added.
  contexts.reserve(count);
  const std::size_t before = mappedBytes();
  for (std::size_t i = 0; i < count; ++i) contexts.push_back(create(capacity));
  // Taken while all the contexts are still alive; once they are destroyed, their mappings may be
  // gone.
  const std::size_t after = mappedBytes();
  // A creation that failed would add nothing to the address space and lower the average, so it is
  // reported on its own. The destroy loop may still meet such a null, which both free functions
  // accept.
  EXPECT_EQ(std::count(contexts.begin(), contexts.end(), nullptr), 0);
  for (Context* c : contexts) destroy(c);
  // Both sizes become doubles before the subtraction, so that a shrinking address space gives a
  // negative growth and not a huge unsigned number.
  return (static_cast<double>(after) - static_cast<double>(before)) / static_cast<double>(count);
}

TEST(ApiArguments, MemoryIsWhatAContextMaps) {
  if (underAddressSanitizer || underThreadSanitizer)
    GTEST_SKIP() << "the sanitizers' allocators keep memory of their own";
  // The capacities sit on and next to the points where rounding could change: the first mapped
  // size, powers of two, odd lengths and the longest block.
  const struct {
    const char* why;
    std::uint32_t capacity;
  } cases[] = {
      {"the first mapped rows", 16384},
      {"one past them", 16385},
      {"a power of two", 65536},
      {"one past a power of two", 65537},
      {"odd", 100001},
      {"a power of two, on huge pages", 1u << 20},
      {"one past a power of two, on huge pages", (1u << 20) + 1},
      {"odd, on huge pages", 1500001},
      {"one short of the longest block", ST4_BLOCK_SIZE - 1},
      {"the longest block", ST4_BLOCK_SIZE},
  };
  // Buffers under 64 KiB (16,384 rows of 4 bytes) come from the heap, which a
  // new context may find freed before, or grow by more than it asks: the
  // address space shows only contexts whose rows are mapped.
  constexpr std::uint32_t mappedRows = 16384;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.why << ", capacity " << c.capacity);
    // The comparison is strict: 16,384 rows of 4 bytes are exactly 64 KiB, so the first case is
    // still measured.
    if (c.capacity < mappedRows) continue;
    const std::size_t encoder = st4_encoder_memory(c.capacity);
    // The tolerance is 5 percent either way: a context that reports 524,288 bytes may map about
    // 26,214 more or fewer.
    EXPECT_NEAR(growthOfEach(st4_encoder_create, st4_encoder_free, c.capacity, encoder),
                static_cast<double>(encoder), 0.05 * static_cast<double>(encoder));
    const std::size_t decoder = st4_decoder_memory(c.capacity);
    EXPECT_NEAR(growthOfEach(st4_decoder_create, st4_decoder_free, c.capacity, decoder),
                static_cast<double>(decoder), 0.05 * static_cast<double>(decoder));
  }
}

// One row of the table below. Each flag puts null in place of one pointer, and n is the length
// given to both the encoder and the decoder.
struct BlockCall {
  const char* why;
  bool noContext, noSource, noDestination, noTail;
  std::uint32_t n;
};

// Each call has one bad argument among good ones, so that the last case, all
// good, shows that the rest would be accepted.
TEST(ApiArguments, BlockCallsRejectBadArgumentsAndWriteNothing) {
  constexpr std::uint32_t capacity = 16;
  const BlockCall calls[] = {
      {"null context", true, false, false, false, capacity},
      {"null source", false, true, false, false, capacity},
      {"null destination", false, false, true, false, capacity},
      {"null tail", false, false, false, true, capacity},
      {"no bytes", false, false, false, false, 0},
      {"shorter than a sorted block", false, false, false, false, ST4_MIN_BLOCK - 1},
      {"longer than the capacity", false, false, false, false, capacity + 1},
  };
  const Encoder encoder = makeEncoder(capacity);
  const Decoder decoder = makeDecoder(capacity);
  // Source and destination are twice the capacity, 32 bytes, so that the case with 17 bytes still
  // points into real memory and can fail only because of the capacity.
  const Bytes block = makeBlock(Kind::text, 2 * capacity, 1);
  const Bytes untouched(2 * capacity, '?');
  for (const auto& c : calls) {
    SCOPED_TRACE(c.why);
    // Filled with a known byte anew for each case, so that a single byte written by a refused call
    // shows up.
    Bytes dst = untouched, tail(ST4_TAIL_SIZE, '?');
    EXPECT_EQ(st4_encode_block(c.noContext ? nullptr : encoder.get(),
                               c.noSource ? nullptr : block.data(),
                               c.noDestination ? nullptr : dst.data(), c.n,
                               c.noTail ? nullptr : tail.data()),
              ST4_ERROR_ARGUMENT);
    EXPECT_EQ(dst, untouched);
    EXPECT_EQ(tail, Bytes(ST4_TAIL_SIZE, '?'));
    // The block's own bytes serve as payload and as tail here. Their content does not matter,
    // since the call has to be refused for its arguments.
    EXPECT_EQ(st4_decode_block(c.noContext ? nullptr : decoder.get(),
                               c.noSource ? nullptr : block.data(),
                               c.noTail ? nullptr : block.data(),
                               c.noDestination ? nullptr : dst.data(), c.n),
              ST4_ERROR_ARGUMENT);
    EXPECT_EQ(dst, untouched);
    EXPECT_EQ(st4_decoder_contexts(decoder.get()), 0u) << "no call got past its checks";
  }
  // The same two contexts now do a full round trip, which shows that the refused calls left them
  // usable.
  const Sorted s = encodeWith(encoder.get(), prefix(block, capacity));
  const Restored r = decodeWith(decoder.get(), s);
  EXPECT_EQ(r.result, ST4_OK);
  EXPECT_EQ(r.out, prefix(block, capacity));
  EXPECT_GT(r.contexts, 0u);
}

using StreamFunction = int (*)(const std::uint8_t*, std::size_t, std::uint8_t*, std::size_t,
                               std::size_t*, int);

// One row of the stream table. The capacity is what the call is told, not the real size of the
// buffer, and the result is the code it must return.
struct StreamCall {
  const char* why;
  StreamFunction call;
  Bytes src;
  bool noSource, noDestination, noSize;
  std::size_t capacity;
  int threads;
  int result;
};

TEST(ApiArguments, StreamCallsRejectBadArgumentsAndWriteNothing) {
  const Bytes input = bytes("abracadabra");
  const Bytes stream = encodeStream(input, 1).bytes;
  const std::size_t bound = st4_encode_bound(input.size());
  // One header byte, 4 bytes of tail and 11 of payload. The decode cases below build on this: 11
  // is just enough room for them and 10 is one byte short.
  ASSERT_EQ(stream.size(), 16u);
  const StreamCall calls[] = {
      {"encode: null size", st4_encode, input, false, false, true, bound, 1, ST4_ERROR_ARGUMENT},
      {"encode: null source", st4_encode, input, true, false, false, bound, 1,
       ST4_ERROR_ARGUMENT},
      {"encode: null destination", st4_encode, input, false, true, false, bound, 1,
       ST4_ERROR_ARGUMENT},
      {"encode: negative threads", st4_encode, input, false, false, false, bound, -1,
       ST4_ERROR_ARGUMENT},
      {"encode: most negative threads", st4_encode, input, false, false, false, bound, INT_MIN,
       ST4_ERROR_ARGUMENT},
      {"encode: one byte short", st4_encode, input, false, false, false, bound - 1, 1,
       ST4_ERROR_DST_SIZE},
      {"encode: no room", st4_encode, input, false, false, false, 0, 1, ST4_ERROR_DST_SIZE},
      {"encode: no input, no buffers", st4_encode, {}, true, true, false, 0, 1, ST4_OK},
      {"decode: null size", st4_decode, stream, false, false, true, 11, 1, ST4_ERROR_ARGUMENT},
      {"decode: null source", st4_decode, stream, true, false, false, 11, 1,
       ST4_ERROR_ARGUMENT},
      {"decode: null destination", st4_decode, stream, false, true, false, 11, 1,
       ST4_ERROR_ARGUMENT},
      {"decode: negative threads", st4_decode, stream, false, false, false, 11, -1,
       ST4_ERROR_ARGUMENT},
      {"decode: one byte short", st4_decode, stream, false, false, false, 10, 1,
       ST4_ERROR_DST_SIZE},
      {"decode: no room", st4_decode, stream, false, false, false, 0, 1, ST4_ERROR_DST_SIZE},
      {"decode: no stream, no buffers", st4_decode, {}, true, true, false, 0, 1, ST4_OK},
  };
  // Eight bytes longer than the largest capacity in the table, so that a write past the stated
  // capacity also lands in this buffer and is seen by the comparison.
  const Bytes untouched(bound + 8, '?');
  for (const auto& c : calls) {
    SCOPED_TRACE(c.why);
    Bytes dst = untouched;
    // A starting value that no real length has, so that the check for 0 proves the call stored it.
    std::size_t written = SIZE_MAX;
    EXPECT_EQ(c.call(c.noSource ? nullptr : c.src.data(), c.src.size(),
                     c.noDestination ? nullptr : dst.data(), c.capacity,
                     c.noSize ? nullptr : &written, c.threads),
              c.result);
    EXPECT_EQ(dst, untouched);
    // The accepted rows are the ones with no input, so they too leave the destination untouched
    // and must report a length of 0.
    if (c.result == ST4_OK) {
      EXPECT_EQ(written, 0u);
    }
  }
  // The stream's exact length is room enough; the bound is not required.
  Bytes exact(input.size());
  std::size_t written = 0;
  EXPECT_EQ(st4_decode(stream.data(), stream.size(), exact.data(), exact.size(), &written, 1),
            ST4_OK);
  EXPECT_EQ(written, input.size());
  EXPECT_EQ(exact, input);
}

TEST(ApiResults, StrerrorNamesEveryCode) {
  const std::string unknown = "unknown error";
  std::set<std::string> names;
  // The list is kept by hand: a code added to the API is covered only once it is added here as
  // well.
  const int codes[] = {ST4_OK,           ST4_NOT_CYCLIC,     ST4_DONE,           ST4_ERROR_DAMAGED,
                       ST4_ERROR_ARGUMENT, ST4_ERROR_MEMORY, ST4_ERROR_DST_SIZE, ST4_ERROR_IO,
                       ST4_ERROR_CHECKSUM, ST4_ERROR_TRUNCATED, ST4_ERROR_FORMAT,
                       ST4_ERROR_TRAILING};
  for (const int code : codes) {
    SCOPED_TRACE(::testing::Message() << "code " << code);
    const char* const name = st4_strerror(code);
    // Asserted, because building a std::string from a null pointer is undefined behaviour.
    ASSERT_NE(name, nullptr);
    EXPECT_FALSE(std::string(name).empty());
    EXPECT_NE(name, unknown);
    // The set drops duplicates, so two codes with the same text make it smaller than the list.
    names.insert(name);
  }
  EXPECT_EQ(names.size(), std::size(codes)) << "two codes share a name";
  // mellick prints these as they are.
  EXPECT_STREQ(st4_strerror(ST4_ERROR_DAMAGED), "damaged stream");
  EXPECT_STREQ(st4_strerror(ST4_ERROR_CHECKSUM), "checksum mismatch");
  EXPECT_STREQ(st4_strerror(ST4_ERROR_TRUNCATED), "stream cut short");
  EXPECT_STREQ(st4_strerror(ST4_ERROR_FORMAT), "not a transformed stream");
  EXPECT_STREQ(st4_strerror(ST4_ERROR_TRAILING), "trailing garbage");
  // Values that are no result codes, the ends of int among them, must still give a printable
  // string and not null.
  for (const int code : {3, -10, 100, INT_MIN, INT_MAX}) {
    ASSERT_NE(st4_strerror(code), nullptr);
    EXPECT_EQ(st4_strerror(code), unknown) << "code " << code;
  }
}

TEST(ApiResults, VersionMatchesTheHeaderAndThePrograms) {
  // The number packs the three parts in decimal: version 1.2.3 would be 10203.
  EXPECT_EQ(st4_version_number(), unsigned{ST4_VERSION_NUMBER});
  EXPECT_EQ(st4_version_number(),
            unsigned{ST4_VERSION_MAJOR * 10000 + ST4_VERSION_MINOR * 100 + ST4_VERSION_PATCH});
  EXPECT_STREQ(st4_version_string(), ST4_VERSION_STRING);
  EXPECT_EQ(std::string(st4_version_string()), std::to_string(ST4_VERSION_MAJOR) + "." +
                                                    std::to_string(ST4_VERSION_MINOR) + "." +
                                                    std::to_string(ST4_VERSION_PATCH));
  Scratch s;
  for (const std::string& program : {torvane, mellick}) {
    const Outcome o = s.run(program + " --version");
    EXPECT_EQ(o.status, 0);
    // For a path ending in "/torvane" this leaves "torvane". Without a slash, rfind gives npos,
    // and adding 1 wraps to 0, which keeps the whole string.
    const std::string name = program.substr(program.rfind('/') + 1);
    EXPECT_EQ(o.out, bytes(name + " " + st4_version_string() + "\n"));
  }
}

// A context keeps nothing of one block that changes the next: after blocks
// of other lengths and bytes it gives what a fresh context gives.
TEST(ApiContexts, ReusedAcrossBlockSizesLikeFreshOnes) {
  constexpr std::size_t capacity = 100003;
  // The order matters: long blocks come before short ones and short before long, and the kinds
  // change too, so that anything left over from an earlier block would reach a later one.
  const struct {
    std::size_t n;
    Kind kind;
  } blocks[] = {{capacity, Kind::random}, {1000, Kind::runs},      {5, Kind::binary},
                {capacity, Kind::text},   {capacity - 1, Kind::runs}, {6, Kind::random}};
  const Encoder encoder = makeEncoder(capacity);
  const Decoder decoder = makeDecoder(capacity);
  std::uint32_t seed = 0;
  for (const auto& b : blocks) {
    SCOPED_TRACE(::testing::Message() << "length " << b.n << " kind " << static_cast<int>(b.kind));
    const Bytes block = makeBlock(b.kind, b.n, ++seed);
    const Sorted reused = encodeWith(encoder.get(), block);
    // The temporary encoder lives until the end of the full expression, so it is freed only after
    // encodeWith has returned. Its capacity is exactly the block's length, unlike that of the
    // reused one.
    const Sorted fresh = encodeWith(makeEncoder(b.n).get(), block);
    EXPECT_EQ(reused.payload, fresh.payload);
    EXPECT_EQ(reused.tail, fresh.tail);
    const Restored again = decodeWith(decoder.get(), reused);
    // Both decoders get the same payload and tail, so a difference between them can come only from
    // what the reused one kept.
    const Restored first = decodeWith(makeDecoder(b.n).get(), reused);
    EXPECT_EQ(again.result, ST4_OK);
    EXPECT_EQ(first.result, ST4_OK);
    EXPECT_TRUE(again.out == block) << "reused decoder restored other bytes";
    EXPECT_TRUE(first.out == block) << "fresh decoder restored other bytes";
    EXPECT_EQ(again.contexts, first.contexts);
  }
}

TEST(ApiContexts, InPlaceMatchesOutOfPlace) {
  const Bytes blocks[] = {bytes("abracadabra"), {1, 2, 3, 4, 5}, makeBlock(Kind::text, 65536, 1),
                          makeBlock(Kind::runs, 100000, 2), makeBlock(Kind::random, 4097, 3)};
  // As large as the longest block in the list; a longer one added there needs more capacity here.
  const Encoder encoder = makeEncoder(100000);
  for (const Bytes& block : blocks) {
    SCOPED_TRACE(::testing::Message() << "length " << block.size());
    const auto n = static_cast<std::uint32_t>(block.size());
    // A separate copy is encoded so that block stays as the reference for whether the source was
    // changed.
    const Bytes src = block;
    Bytes payload(n, '?'), tail(ST4_TAIL_SIZE);
    ASSERT_EQ(st4_encode_block(encoder.get(), src.data(), payload.data(), n, tail.data()),
              ST4_OK);
    EXPECT_TRUE(src == block) << "out of place changed the source";
    Bytes inPlace = block, inPlaceTail(ST4_TAIL_SIZE);
    // Source and destination are the same pointer, the overlap under test.
    ASSERT_EQ(st4_encode_block(encoder.get(), inPlace.data(), inPlace.data(), n,
                               inPlaceTail.data()),
              ST4_OK);
    EXPECT_TRUE(inPlace == payload) << "in place gave another payload";
    // The tail is simply the block's last four bytes: "abra" for "abracadabra".
    EXPECT_EQ(tail, Bytes(block.end() - ST4_TAIL_SIZE, block.end()));
    EXPECT_EQ(inPlaceTail, tail);
    const Restored r = decodeWith(makeDecoder(n).get(), {payload, tail});
    EXPECT_EQ(r.result, ST4_OK);
    EXPECT_TRUE(r.out == block);
  }
}

TEST(ApiStreams, EncodeBoundIsExact) {
  // The lengths lie around the points where the form changes: up to four bytes left after the full
  // blocks are stored raw, and from five on they form a sorted record with a tail.
  const std::size_t sizes[] = {0,        1,        2,        3,        4,        5,
                               6,        full - 1, full,     full + 1, full + 2, full + 3,
                               full + 4, full + 5, 2 * full + 7};
  for (const std::size_t n : sizes) {
    SCOPED_TRACE(::testing::Message() << "length " << n);
    const Bytes input = makeBlock(Kind::binary, n, static_cast<std::uint32_t>(n));
    const Coded stream = encodeStream(input, 0);
    ASSERT_EQ(stream.result, ST4_OK);
    // For full + 3 bytes this is 1 + (4 + full) + 3, and for full + 5 it is 1 + (4 + full) + (4 +
    // 5). An empty input gives an empty stream, without a header byte.
    EXPECT_EQ(stream.bytes.size(), st4_encode_bound(n)) << "the stream is shorter than its bound";
    if (n > 0) {
      // One byte less than the bound must be refused. Length 0 is left out, since its bound of 0
      // has nothing to take away.
      Bytes small(st4_encode_bound(n) - 1);
      std::size_t written = 0;
      EXPECT_EQ(st4_encode(input.data(), n, small.data(), small.size(), &written, 1),
                ST4_ERROR_DST_SIZE);
    }
    EXPECT_GE(st4_decode_bound(stream.bytes.size()), n);
    const Coded back = decodeStream(stream.bytes, 0);
    EXPECT_EQ(back.result, ST4_OK);
    EXPECT_TRUE(back.bytes == input) << "restored input differs";
  }
}

// Lengths whose stream would not fit in memory: the bound says so rather than
// wrap around to a small number, and the encoder refuses them untouched.
TEST(ApiStreams, EncodeBoundOfInputsTooLongToEncode) {
  const std::size_t record = full + ST4_TAIL_SIZE;
  // The most full blocks whose records, with the header byte, still fit in a size_t. With a
  // maximum of 100 and records of 14 bytes it would be 99 / 14 = 7 blocks: 1 + 98 fits and 1 + 112
  // does not.
  const std::size_t longest = (SIZE_MAX - 1) / record * full;
  EXPECT_EQ(st4_encode_bound(longest), 1 + longest / full * record);
  for (const std::size_t n : {longest + full, SIZE_MAX - full, SIZE_MAX}) {
    SCOPED_TRACE(::testing::Message() << "length " << n);
    EXPECT_EQ(st4_encode_bound(n), 0u);
    // A single byte stands for an input of enormous length, so the encoder has to refuse by the
    // length alone, before it reads or writes.
    std::uint8_t byte = 0;
    // Starts at 1, so that the 0 expected below must have been stored by the call.
    std::size_t written = 1;
    EXPECT_EQ(st4_encode(&byte, n, &byte, SIZE_MAX, &written, 1), ST4_ERROR_ARGUMENT);
    EXPECT_EQ(written, 0u);
  }
}

// The library and the programs write and read the same streams.
TEST(ApiStreams, MatchTheProgramsFiles) {
  const struct {
    const char* why;
    Bytes input;
  } cases[] = {
      {"empty", {}},
      {"one raw block", bytes("abc")},
      {"worked example", bytes("abracadabra")},
      {"a full block and a short sorted one", makeBlock(Kind::text, full + 5, 1)},
      {"two full blocks and a raw one", makeBlock(Kind::binary, 2 * full + 3, 2)},
  };
  Scratch s;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    s.write("in", c.input);
    ASSERT_EQ(s.run(torvane + " in in.st4").status, 0);
    const Coded stream = encodeStream(c.input, 1);
    ASSERT_EQ(stream.result, ST4_OK);
    EXPECT_TRUE(stream.bytes == s.read("in.st4")) << "torvane wrote another stream";
    ASSERT_EQ(s.run(mellick + " in.st4 back").status, 0);
    EXPECT_TRUE(s.read("back") == c.input) << "mellick restored other bytes";
    const Coded back = decodeStream(stream.bytes, 1);
    EXPECT_EQ(back.result, ST4_OK);
    EXPECT_TRUE(back.bytes == c.input) << "st4_decode restored other bytes";
  }
}

// Four bytes that are no context of block, so that a tail of them is damage
// the inverse must see.
Bytes absentContext(const Bytes& block) {
  // The block's first three bytes are repeated at its end, so that the search also finds contexts
  // that wrap around: "abracadabra" becomes "abracadabraabr", with 11 windows of four bytes.
  const Bytes cyclic = concat({block, prefix(block, ST4_TAIL_SIZE - 1)});
  // Only words of four equal bytes are tried, from 0xFF down. A block with four 0xFF bytes in a
  // row moves on to 0xFE, and one that holds all 256 such words ends in the abort.
  for (int b = 0xFF; b >= 0; --b) {
    const Bytes word(ST4_TAIL_SIZE, static_cast<std::uint8_t>(b));
    if (std::search(cyclic.begin(), cyclic.end(), word.begin(), word.end()) == cyclic.end())
      return word;
  }
  std::abort();
}

TEST(ApiStreams, DamagedBlockKeepsTheBlocksBeforeIt) {
  const Bytes input = concat({makeBlock(Kind::text, full, 1), makeBlock(Kind::binary, full, 2),
                              makeBlock(Kind::runs, full, 3), bytes("7 bytes")});
  const Coded stream = encodeStream(input, 1);
  ASSERT_EQ(stream.result, ST4_OK);
  Scratch s;
  for (std::size_t damaged = 0; damaged < 3; ++damaged) {
    SCOPED_TRACE(::testing::Message() << "block " << damaged << " damaged");
    Bytes bad = stream.bytes;
    // Skips the header byte and the records before the damaged one: for block 2 this is 1 + 2 * (4
    // + full), the first byte of its tail.
    const std::size_t tailAt = 1 + damaged * (ST4_TAIL_SIZE + full);
    const Bytes block(input.begin() + static_cast<std::ptrdiff_t>(damaged * full),
                      input.begin() + static_cast<std::ptrdiff_t>((damaged + 1) * full));
    const Bytes word = absentContext(block);
    std::copy(word.begin(), word.end(), bad.begin() + static_cast<std::ptrdiff_t>(tailAt));
    const Coded back = decodeStream(bad, 1);
    EXPECT_EQ(back.result, ST4_ERROR_DAMAGED);
    // Only the blocks before the damage count as output, so damage in the first block leaves
    // nothing.
    EXPECT_EQ(back.bytes.size(), damaged * full);
    EXPECT_TRUE(back.bytes == prefix(input, damaged * full)) << "blocks before it differ";
    s.write("bad.st4", bad);
    const Outcome o = s.run(mellick + " bad.st4 back");
    EXPECT_EQ(o.status, 4);
    EXPECT_TRUE(s.read("back") == back.bytes) << "mellick kept other bytes";
    // Removed so that the next round cannot read the output of this one.
    s.run("rm -f back");
  }
}

// A stream cut within four bytes after a full block is the stream of that
// block and a raw final block of those bytes; one more byte makes a sorted
// record too short to be one.
TEST(ApiStreams, CutAfterAFullBlock) {
  const Bytes input = makeBlock(Kind::text, 2 * full, 4);
  const Coded stream = encodeStream(input, 1);
  ASSERT_EQ(stream.result, ST4_OK);
  // Where the second record starts: after the header byte and the first block's tail and payload.
  const std::size_t boundary = 1 + ST4_TAIL_SIZE + full;
  for (std::size_t cut = 0; cut <= ST4_TAIL_SIZE; ++cut) {
    SCOPED_TRACE(::testing::Message() << "cut " << cut << " bytes after the first block");
    const Coded back = decodeStream(prefix(stream.bytes, boundary + cut), 1);
    EXPECT_EQ(back.result, ST4_OK);
    // The bytes after the boundary begin the second record's tail, but at the end of a stream they
    // are taken literally as the last block.
    const Bytes raw(stream.bytes.begin() + static_cast<std::ptrdiff_t>(boundary),
                    stream.bytes.begin() + static_cast<std::ptrdiff_t>(boundary + cut));
    EXPECT_TRUE(back.bytes == concat({prefix(input, full), raw}));
  }
  // Five bytes past the boundary are a tail and one payload byte. The result is an error, yet the
  // first block is still returned.
  const Coded back = decodeStream(prefix(stream.bytes, boundary + ST4_TAIL_SIZE + 1), 1);
  EXPECT_EQ(back.result, ST4_ERROR_DAMAGED);
  EXPECT_TRUE(back.bytes == prefix(input, full));
}

// One row of the table below. The restored bytes are checked for failing streams too, since blocks
// before the damage must come out.
struct SmallStream {
  const char* why;
  Bytes stream;
  int result;
  Bytes restored;
};

TEST(ApiStreams, ShortAndDamagedStreams) {
  const Bytes worked = encodeStream(bytes("abracadabra"), 1).bytes;
  // The record without its header byte, to be placed behind other header bytes or after another
  // stream.
  const Bytes body(worked.begin() + 1, worked.end());
  const Bytes sixteen = bytes("sixteen bytes...");
  Bytes absent = worked;
  // Overwrites the tail, bytes 1 to 4, with a letter that "abracadabra" does not contain.
  std::fill(absent.begin() + 1, absent.begin() + 1 + ST4_TAIL_SIZE, 'z');
  const SmallStream cases[] = {
      {"empty", {}, ST4_OK, {}},
      {"one raw byte", {0, 'x'}, ST4_OK, bytes("x")},
      {"a raw block of four", {2, 'a', 'b', 'c', 'd'}, ST4_OK, bytes("abcd")},
      {"lone header byte", {21}, ST4_ERROR_DAMAGED, {}},
      {"lone header byte 0", {0}, ST4_ERROR_DAMAGED, {}},
      {"header byte 22", concat({{22}, body}), ST4_ERROR_DAMAGED, {}},
      {"header byte 255", concat({{255}, body}), ST4_ERROR_DAMAGED, {}},
      {"header byte too large for the block", concat({{5}, body}), ST4_ERROR_DAMAGED, {}},
      {"raw block too long for its header byte", {0, 'x', 'y'}, ST4_ERROR_DAMAGED, {}},
      {"sorted record of 2 payload bytes", {1, 'a', 'b', 'c', 'd', 'x', 'y'}, ST4_ERROR_DAMAGED,
       {}},
      {"sorted record of 4 payload bytes", {2, 'a', 'b', 'c', 'd', 'w', 'x', 'y', 'z'},
       ST4_ERROR_DAMAGED, {}},
      {"a payload no block sorts to", {3, 'a', 'a', 'a', 'a', 'b', 'a', 'a', 'a', 'a', 'b', 'b'},
       ST4_ERROR_DAMAGED, {}},
      {"a tail that is no context of the block", absent, ST4_ERROR_DAMAGED, {}},
      {"a record after a block shorter than a full one",
       concat({encodeStream(sixteen, 1).bytes, body}), ST4_ERROR_DAMAGED, sixteen},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const Coded back = decodeStream(c.stream, 1);
    EXPECT_EQ(back.result, c.result);
    EXPECT_EQ(back.bytes, c.restored);
  }
}

// Every block is written, and the stream says that one came back wrong.
TEST(ApiStreams, NotCyclicBlockIsWrittenAsTheBlockCallWritesIt) {
  const Sorted s{bytes("babbab"), bytes("aabb")};
  // The block call sets the expectation, so the test compares the two interfaces and spells out no
  // bytes of its own.
  const Restored block = decodeWith(makeDecoder(6).get(), s);
  ASSERT_EQ(block.result, ST4_NOT_CYCLIC);
  // A stream stores the tail before the payload, the reverse of their order in Sorted.
  const Coded back = decodeStream(concat({{3}, s.tail, s.payload}), 1);
  EXPECT_EQ(back.result, ST4_NOT_CYCLIC);
  EXPECT_EQ(back.bytes, block.out);
}

}  // namespace
