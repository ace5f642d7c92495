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

// A slot's block stands at offset lead, after room for the header byte and
// the tail, so that a record goes out in one piece, and on a cache line, so
// that the input is copied into it at full speed.
constexpr std::size_t lead = 64;
static_assert(lead >= 1 + tailLength, "room for the header byte and the tail");

std::size_t startEncoding(Framing& f, const std::uint8_t*, std::size_t, bool&) {
  f.capacity = f.room = blockSize;
  return 0;
}

bool allocateEncoding(Slot& s, const Framing&) {
  s.in = allocate<std::uint8_t>(lead + blockSize);
  return s.in != nullptr;
}

std::size_t encodingSlot(const Framing&) { return lead + blockSize; }

bool closeEncoding(Framing& f, Slot& s, bool first) {
  std::uint8_t* const block = s.in.get() + lead;
  const std::size_t n = s.gathered;
  s.info.size = static_cast<std::uint32_t>(n);
  s.info.sorted = n >= minSortedBlock;
  s.work = s.info.sorted;
  // The tail goes in front of the payload, the header byte in front of the
  // first record.
  std::uint8_t* from = s.info.sorted ? block - tailLength : block;
  if (first) *--from = headerByte(n);
  s.record = from;
  s.recordSize = static_cast<std::size_t>(block + n - from);
  f.previous = n;
  return true;
}

bool anyEnd(const Framing&, std::uint64_t) { return true; }

void* createEncoder(std::uint32_t capacity) { return st4_encoder_create(capacity); }
void freeEncoder(void* encoder) { st4_encoder_free(static_cast<st4_encoder*>(encoder)); }

// In place: the tail is taken before the sort overwrites the block.
void encodeBlock(void* encoder, Slot& s) {
  std::uint8_t* const block = s.in.get() + lead;
  s.info.result = st4_encode_block(static_cast<st4_encoder*>(encoder), block, block,
                                   s.info.size, block - tailLength);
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
  f.room = tailLength + f.capacity;
  return 1;
}

bool allocateDecoding(Slot& s, const Framing& f) {
  s.in = allocate<std::uint8_t>(f.room);
  s.out = allocate<std::uint8_t>(f.capacity);
  return s.in && s.out;
}

std::size_t decodingSlot(const Framing& f) { return f.room + f.capacity; }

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
  s.work = shape.sorted;
  s.record = shape.sorted ? s.out.get() : s.in.get();
  s.recordSize = shape.length;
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
  const std::uint8_t* const tail = s.in.get();
  s.info.result = st4_decode_block(decoder, tail + tailLength, tail, s.out.get(), s.info.size);
  s.info.contexts = st4_decoder_contexts(decoder);
}

}  // namespace

const Direction encoding = {lead,          startEncoding, allocateEncoding, encodingSlot,
                            closeEncoding, anyEnd,        createEncoder,    freeEncoder,
                            st4_encoder_memory, encodeBlock};

const Direction decoding = {0,             startDecoding,  allocateDecoding, decodingSlot,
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
    const std::size_t gathered = std::min(f.room, size - at);
    const Shape shape = shapeOf(f, gathered);
    if (shape.damaged) break;
    total += shape.length;
    f.previous = shape.length;
    at += gathered;
  }
  return total;
}

}  // namespace st4
