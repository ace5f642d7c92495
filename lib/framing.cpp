// The framing of both directions: a header byte, then one record per block
// of at most blockSize bytes, in input order. A block of minSortedBlock or
// more bytes goes out as its tail and payload, a shorter one, which can only
// be the last, raw; only a full block is followed by another. Every block
// result is checked here.
#include "framing.h"

#include <algorithm>
#include <cstdint>

#include "stream.h"

namespace st4 {
namespace {

// ---- Encoding ----

std::size_t startEncoding(Framing& f, const std::uint8_t*, std::size_t, bool&) {
  f.capacity = blockSize;
  return 0;
}

bool allocateEncoding(Slot& s, std::size_t capacity) {
  s.in = allocateLarge<std::uint8_t>(capacity);
  return s.in != nullptr;
}

std::size_t encodingSlot(std::size_t capacity) { return largeBytes<std::uint8_t>(capacity); }

// The header byte goes in front of the first record, the tail, which the
// transform writes to head[1..4], in front of the payload.
bool closeEncoding(Framing& f, Slot& s, bool first) {
  const std::size_t n = s.gathered;
  s.info.size = static_cast<std::uint32_t>(n);
  s.info.sorted = n >= minSortedBlock;
  if (first) s.head[0] = headerByte(n);
  s.headFrom = first ? 0 : 1;
  s.headSize = (first ? 1 : 0) + (s.info.sorted ? tailLength : 0);
  s.body = s.in.get();
  s.bodySize = n;
  f.previous = n;
  return true;
}

bool anyEnd(const Framing&, std::uint64_t) { return true; }

void* createEncoder(std::uint32_t capacity) { return st4_encoder_create(capacity); }
void freeEncoder(void* encoder) { st4_encoder_free(static_cast<st4_encoder*>(encoder)); }

// In place: the tail is taken before the sort overwrites the block.
void encodeBlock(void* encoder, Slot& s) {
  std::uint8_t* const block = s.in.get();
  s.info.result =
      st4_encode_block(static_cast<st4_encoder*>(encoder), block, block, s.info.size, s.head + 1);
}

// ---- Decoding ----

std::size_t startDecoding(Framing& f, const std::uint8_t* src, std::size_t n, bool& damaged) {
  if (n == 0) return 0;
  f.header = src[0];
  if (f.header > maxHeader) {
    damaged = true;
    return 1;
  }
  f.capacity = std::size_t{1} << f.header;
  return 1;
}

bool allocateDecoding(Slot& s, std::size_t capacity) {
  s.in = allocateLarge<std::uint8_t>(capacity);
  s.out = allocateLarge<std::uint8_t>(capacity);
  return s.in && s.out;
}

std::size_t decodingSlot(std::size_t capacity) { return 2 * largeBytes<std::uint8_t>(capacity); }

// A record is a tail and up to capacity bytes of payload. A stream that ends
// within a tail or right after it ends with a raw block of those bytes.
struct Shape {
  std::size_t length;
  bool sorted;
  bool damaged;
};

Shape shapeOf(const Framing& f, std::size_t gathered) {
  const bool sorted = gathered > tailLength;
  const std::size_t length = sorted ? gathered - tailLength : gathered;
  // Only a full block is followed by another, and the first block's length
  // fixes the header byte; torvane sorts every block of minSortedBlock or more.
  const bool fits = f.previous != 0 ? f.previous == blockSize : headerByte(length) == f.header;
  return {length, sorted, !fits || (sorted && length < minSortedBlock)};
}

bool closeDecoding(Framing& f, Slot& s, bool) {
  const Shape shape = shapeOf(f, s.gathered);
  if (shape.damaged) return false;
  s.info.size = static_cast<std::uint32_t>(shape.length);
  s.info.sorted = shape.sorted;
  // A raw block is what head gathered.
  s.headFrom = 0;
  s.headSize = shape.sorted ? 0 : shape.length;
  s.body = s.out.get();
  s.bodySize = shape.sorted ? shape.length : 0;
  f.previous = shape.length;
  return true;
}

// The empty stream is that of the empty input; a header byte alone is no
// stream, as torvane writes one only before a block.
bool mayEndDecoding(const Framing& f, std::uint64_t blocks) { return f.header < 0 || blocks > 0; }

void* createDecoder(std::uint32_t capacity) { return st4_decoder_create(capacity); }
void freeDecoder(void* decoder) { st4_decoder_free(static_cast<st4_decoder*>(decoder)); }

void decodeBlock(void* context, Slot& s) {
  auto* const decoder = static_cast<st4_decoder*>(context);
  s.info.result = st4_decode_block(decoder, s.in.get(), s.head, s.out.get(), s.info.size);
  s.info.contexts = st4_decoder_contexts(decoder);
}

}  // namespace

const Direction encoding = {0,          startEncoding, allocateEncoding, encodingSlot,
                            closeEncoding, anyEnd,        createEncoder,    freeEncoder,
                            st4_encoder_memory, encodeBlock};

const Direction decoding = {tailLength,             startDecoding,  allocateDecoding, decodingSlot,
                            closeDecoding, mayEndDecoding, createDecoder,    freeDecoder,
                            st4_decoder_memory, decodeBlock};

std::size_t encodedLength(std::size_t size) {
  if (size == 0) return 0;
  const std::size_t record = blockSize + tailLength;
  const std::size_t full = size / blockSize, last = size % blockSize;
  const std::size_t lastRecord = last >= minSortedBlock ? last + tailLength : last;
  if (full > (SIZE_MAX - 1 - lastRecord) / record) return 0;
  return 1 + full * record + lastRecord;
}

std::size_t framedLength(const std::uint8_t* src, std::size_t size) {
  Framing f;
  bool damaged = false;
  std::size_t at = startDecoding(f, src, size, damaged), total = 0;
  while (!damaged && at < size) {
    const std::size_t gathered = std::min(tailLength + f.capacity, size - at);
    const Shape shape = shapeOf(f, gathered);
    if (shape.damaged) break;
    total += shape.length;
    f.previous = shape.length;
    at += gathered;
  }
  return total;
}

}  // namespace st4
