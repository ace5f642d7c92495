// The framing of both directions. The plain form: a header byte, then one
// record per block of at most blockSize bytes, in input order. A block of
// minSortedBlock or more bytes goes out as its tail and payload, a shorter
// one, which can only be the last, raw; only a full block is followed by
// another. The checked form frames the same records with the fields of
// framing.h. Every block result is checked here.
#include "framing.h"

// XXH3 compiled in here, as fast as the library's own build and more, so
// that libst4 loads nothing beyond the C and C++ runtimes.
#define XXH_INLINE_ALL
#include <xxhash.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "stream.h"

namespace st4 {
namespace {

void putWord(std::uint8_t* to, std::uint64_t value, std::size_t bytes) {
  for (std::size_t i = 0; i < bytes; ++i) to[i] = static_cast<std::uint8_t>(value >> 8 * i);
}

std::uint64_t getWord(const std::uint8_t* from, std::size_t bytes) {
  std::uint64_t value = 0;
  for (std::size_t i = bytes; i-- > 0;) value = value << 8 | from[i];
  return value;
}

void putFrame(std::uint8_t* to) {
  std::memcpy(to, magic, sizeof magic);
  to[sizeof magic] = checkedVersion;
  to[sizeof magic + 1] = 0;  // no flags yet
}

// ---- Encoding ----

// The head of a slot holds, from its end: the tail at tailAt; before it the
// block's length (checked) or the header byte (plain, first block); before
// that the magic and frame header (checked, first block).
constexpr std::size_t tailAt = 16 - tailLength;
constexpr std::size_t lengthAt = tailAt - lengthField;
constexpr std::size_t frameAt = lengthAt - frameLength;
static_assert(frameAt < tailAt, "the checked head fits the slot's head");

std::size_t takeEncoding(Framing& f, const std::uint8_t*, std::size_t, bool) {
  f.capacity = blockSize;
  f.unit = blockSize;
  return 0;
}

bool allocateEncoding(Slot& s, std::size_t capacity) {
  s.in = allocateLarge<std::uint8_t>(capacity);
  return s.in != nullptr;
}

std::size_t encodingSlot(std::size_t capacity) { return largeBytes<std::uint8_t>(capacity); }

// The transform writes the tail in front of the payload, and in the checked
// form the checksum after it.
int closeEncoding(Framing& f, Slot& s, bool first) {
  const std::size_t n = s.gathered;
  s.info.size = static_cast<std::uint32_t>(n);
  s.info.sorted = n >= minSortedBlock;
  const std::size_t tail = s.info.sorted ? tailLength : 0;
  s.checked = f.checked;
  s.number = s.info.index;
  if (f.checked) {
    if (first) putFrame(s.head + frameAt);
    putWord(s.head + lengthAt, n, lengthField);
    s.headFrom = first ? frameAt : lengthAt;
    s.trailSize = checksumLength;
  } else {
    if (first) s.head[tailAt - 1] = headerByte(n);
    s.headFrom = first ? tailAt - 1 : tailAt;
    s.trailSize = 0;
  }
  s.headSize = tailAt - s.headFrom + tail;
  s.body = s.in.get();
  s.bodySize = n;
  f.previous = n;
  return 0;
}

int anyEnd(const Framing&, std::uint64_t) { return 0; }

void chainEncoded(Framing& f, const Slot& s) {
  if (!s.checked) return;
  ++f.blocks;
  f.bytes += s.info.size;
  f.chained = chain(f.chained, s.sum);
}

// The end record, after the magic and frame header when no block had them.
std::size_t finishEncoding(const Framing& f, std::uint8_t* out) {
  if (!f.checked) return 0;
  std::size_t at = 0;
  if (f.blocks == 0) {
    putFrame(out);
    at = frameLength;
  }
  putWord(out + at, 0, lengthField);
  putWord(out + at + lengthField, f.blocks, 8);
  putWord(out + at + lengthField + 8, f.bytes, 8);
  putWord(out + at + lengthField + 16, f.chained, 8);
  return at + endLength;
}

void* createEncoder(std::uint32_t capacity) { return st4_encoder_create(capacity); }
void freeEncoder(void* encoder) { st4_encoder_free(static_cast<st4_encoder*>(encoder)); }

// In place: the checksum and the tail are taken before the sort overwrites
// the block.
void encodeBlock(void* encoder, Slot& s) {
  std::uint8_t* const block = s.in.get();
  if (s.checked) {
    s.sum = checksum(block, s.info.size, s.number);
    putWord(s.trail, s.sum, checksumLength);
  }
  if (!s.info.sorted) return;
  s.info.result = st4_encode_block(static_cast<st4_encoder*>(encoder), block, block, s.info.size,
                                   s.head + tailAt);
}

// ---- Decoding ----

// Where the framing of a checked stream stands between blocks.
enum Step : int {
  frameBytes,   // the magic, version and flags
  lengthBytes,  // the next block's length, 0 for the end record
  endBytes,     // the rest of the end record
  afterEnd,     // the end of the input, or the magic of another stream
};

// Takes bytes into the field until it holds want of them; whether it does.
bool fill(Framing& f, const std::uint8_t* src, std::size_t n, std::size_t& taken,
          std::size_t want) {
  const std::size_t k = std::min(want - f.have, n - taken);
  std::memcpy(f.field + f.have, src + taken, k);
  f.have += k;
  taken += k;
  return f.have == want;
}

// The length field of a block: its unit is the record and the checksum.
// Only a full block is followed by another; a stream's first block gives
// the room its slots need.
void startBlock(Framing& f, std::size_t length) {
  if (length > blockSize || (f.blocks > 0 && f.previous != blockSize)) {
    f.fault = ST4_ERROR_DAMAGED;
    return;
  }
  f.length = length;
  f.unit = (length >= minSortedBlock ? tailLength : 0) + length + checksumLength;
  if (f.blocks == 0) f.capacity = length + checksumLength;
}

// The end record must count the stream's blocks and bytes and chain their
// checksums, all reported by now.
void checkEnd(Framing& f) {
  if (getWord(f.field, 8) != f.blocks || getWord(f.field + 8, 8) != f.bytes ||
      getWord(f.field + 16, 8) != f.chained)
    f.fault = ST4_ERROR_DAMAGED;
}

std::size_t takeChecked(Framing& f, const std::uint8_t* src, std::size_t n, bool drained) {
  std::size_t taken = 0;
  while (taken < n && f.unit == 0 && f.fault == 0) {
    switch (f.step) {
      case frameBytes: {
        // Each byte of the magic is checked as it comes, so that another
        // format is told apart however short it is.
        const std::size_t at = f.have;
        if (!fill(f, src, n, taken, at + 1)) break;
        const std::uint8_t byte = f.field[at];
        if (at < sizeof magic && byte != magic[at]) {
          f.fault = f.streams == 0 ? ST4_ERROR_FORMAT : ST4_ERROR_TRAILING;
        } else if (at == sizeof magic && byte != checkedVersion) {
          f.fault = ST4_ERROR_DAMAGED;
        } else if (at == sizeof magic + 1) {
          if (byte != 0) f.fault = ST4_ERROR_DAMAGED;
          f.step = lengthBytes;
          f.have = 0;
          f.blocks = f.bytes = f.chained = 0;
          f.previous = 0;
        }
        break;
      }
      case lengthBytes:
        if (!fill(f, src, n, taken, lengthField)) break;
        f.have = 0;
        if (const std::size_t length = getWord(f.field, lengthField)) {
          startBlock(f, length);
        } else {
          f.step = endBytes;
        }
        break;
      case endBytes:
        // The record's last byte waits until every block before it is out:
        // the chain is of the blocks reported.
        if (!fill(f, src, n, taken, endLength - lengthField - 1) || taken == n) break;
        if (!drained) return taken;
        fill(f, src, n, taken, endLength - lengthField);
        checkEnd(f);
        ++f.streams;
        f.step = afterEnd;
        f.have = 0;
        break;
      case afterEnd:
        f.step = frameBytes;
        break;
    }
  }
  return taken;
}

// The first byte decides: a header byte starts the plain form, the magic's
// first byte the checked form.
std::size_t takeDecoding(Framing& f, const std::uint8_t* src, std::size_t n, bool drained) {
  if (f.checked) return takeChecked(f, src, n, drained);
  if (n == 0) return 0;
  if (src[0] == magic[0]) {
    f.checked = true;
    return takeChecked(f, src, n, drained);
  }
  if (src[0] > maxHeader) {
    f.fault = ST4_ERROR_FORMAT;
    return 1;
  }
  f.header = src[0];
  f.capacity = std::size_t{1} << f.header;
  f.unit = tailLength + f.capacity;
  return 1;
}

bool allocateDecoding(Slot& s, std::size_t capacity) {
  s.in = allocateLarge<std::uint8_t>(capacity);
  s.out = allocateLarge<std::uint8_t>(capacity);
  return s.in && s.out;
}

std::size_t decodingSlot(std::size_t capacity) { return 2 * largeBytes<std::uint8_t>(capacity); }

// A plain record is a tail and up to capacity bytes of payload. A stream that
// ends within a tail or right after it ends with a raw block of those bytes.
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

// A checked block is done with its unit: the next field is a length.
std::size_t endBlock(Framing& f) {
  const std::size_t length = f.length;
  ++f.blocks;
  f.bytes += length;
  f.previous = length;
  f.unit = 0;
  return length;
}

int closeDecoding(Framing& f, Slot& s, bool) {
  s.checked = f.checked;
  if (f.checked) {
    if (s.gathered < f.unit) return ST4_ERROR_TRUNCATED;
    s.number = f.blocks;
    const std::size_t length = endBlock(f);
    s.info.size = static_cast<std::uint32_t>(length);
    s.info.sorted = length >= minSortedBlock;
  } else {
    const Shape shape = shapeOf(f, s.gathered);
    if (shape.damaged) return ST4_ERROR_DAMAGED;
    s.info.size = static_cast<std::uint32_t>(shape.length);
    s.info.sorted = shape.sorted;
    f.previous = shape.length;
  }
  // A raw block is the first bytes head gathered.
  s.headFrom = 0;
  s.headSize = s.info.sorted ? 0 : s.info.size;
  s.body = s.out.get();
  s.bodySize = s.info.sorted ? s.info.size : 0;
  s.trailSize = 0;
  return 0;
}

// The empty input is the empty stream; a header byte alone is no stream, as
// torvane writes one only before a block. A checked stream ends with its end
// record.
int mayEndDecoding(const Framing& f, std::uint64_t blocks) {
  if (f.checked) return f.step == afterEnd ? 0 : ST4_ERROR_TRUNCATED;
  return f.header < 0 || blocks > 0 ? 0 : ST4_ERROR_DAMAGED;
}

void chainDecoded(Framing& f, const Slot& s) {
  if (s.checked) f.chained = chain(f.chained, s.sum);
}

std::size_t finishDecoding(const Framing&, std::uint8_t*) { return 0; }

void* createDecoder(std::uint32_t capacity) { return st4_decoder_create(capacity); }
void freeDecoder(void* decoder) { st4_decoder_free(static_cast<st4_decoder*>(decoder)); }

// The checksum the stream has for a checked block: the last bytes of its
// unit, after the record, which starts in head.
std::uint64_t storedSum(const Slot& s) {
  std::uint8_t sum[checksumLength];
  const std::size_t at = s.gathered - checksumLength;
  for (std::size_t i = 0; i < checksumLength; ++i)
    sum[i] = at + i < tailLength ? s.head[at + i] : s.in[at + i - tailLength];
  return getWord(sum, checksumLength);
}

// In the checked form a block that does not come back as it went in fails:
// one not cyclic is not the block torvane sorted either.
void decodeBlock(void* context, Slot& s) {
  const std::uint32_t n = s.info.size;
  if (s.checked) s.sum = storedSum(s);
  if (s.info.sorted) {
    auto* const decoder = static_cast<st4_decoder*>(context);
    s.info.result = st4_decode_block(decoder, s.in.get(), s.head, s.out.get(), n);
    s.info.contexts = st4_decoder_contexts(decoder);
  }
  if (!s.checked || s.info.result == ST4_ERROR_DAMAGED) return;
  const std::uint8_t* const block = s.info.sorted ? s.out.get() : s.head;
  if (s.info.result == ST4_NOT_CYCLIC || checksum(block, n, s.number) != s.sum)
    s.info.result = ST4_ERROR_CHECKSUM;
}

}  // namespace

std::uint64_t checksum(const std::uint8_t* block, std::size_t n, std::uint64_t number) {
  return XXH3_64bits_withSeed(block, n, number);
}

std::uint64_t chain(std::uint64_t sofar, std::uint64_t blockChecksum) {
  std::uint8_t bytes[8];
  putWord(bytes, blockChecksum, sizeof bytes);
  return XXH3_64bits_withSeed(bytes, sizeof bytes, sofar);
}

const Direction encoding = {0,
                            takeEncoding,
                            allocateEncoding,
                            encodingSlot,
                            closeEncoding,
                            anyEnd,
                            chainEncoded,
                            finishEncoding,
                            createEncoder,
                            freeEncoder,
                            st4_encoder_memory,
                            encodeBlock};

const Direction decoding = {tailLength,
                            takeDecoding,
                            allocateDecoding,
                            decodingSlot,
                            closeDecoding,
                            mayEndDecoding,
                            chainDecoded,
                            finishDecoding,
                            createDecoder,
                            freeDecoder,
                            st4_decoder_memory,
                            decodeBlock};

std::size_t encodedLength(std::size_t size, bool checked) {
  const std::size_t perBlock = checked ? lengthField + checksumLength : 0;
  const std::size_t record = blockSize + tailLength + perBlock;
  const std::size_t full = size / blockSize, last = size % blockSize;
  const std::size_t lastRecord =
      last == 0 ? 0 : (last >= minSortedBlock ? last + tailLength : last) + perBlock;
  const std::size_t framing = checked ? frameLength + endLength : size > 0 ? 1 : 0;
  if (full > (SIZE_MAX - framing - lastRecord) / record) return 0;
  return framing + full * record + lastRecord;
}

std::size_t framedLength(const std::uint8_t* src, std::size_t size) {
  Framing f;
  std::size_t at = 0, total = 0;
  while (at < size && f.fault == 0) {
    if (f.unit == 0) {
      at += takeDecoding(f, src + at, size - at, true);
      continue;
    }
    if (f.checked) {
      // A whole unit, whose checksum the end record's chain takes.
      if (size - at < f.unit) break;
      const std::size_t unit = f.unit;
      f.chained = chain(f.chained, getWord(src + at + unit - checksumLength, checksumLength));
      total += endBlock(f);
      at += unit;
      continue;
    }
    const std::size_t gathered = std::min(f.unit, size - at);
    const Shape shape = shapeOf(f, gathered);
    if (shape.damaged) break;
    total += shape.length;
    f.previous = shape.length;
    at += gathered;
  }
  return total;
}

}  // namespace st4
