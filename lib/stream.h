// The stream engine's parts that each direction's framing fills in: the
// blocks in flight, the state of the framing, and the calls through which the
// engine, which knows nothing of the format, gathers, checks and transforms
// blocks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "buffer.h"
#include "format.h"
#include "st4.h"

namespace st4 {

// One block in flight. The engine gathers its bytes; once it is whole, the
// framing gives it its shape and output, a worker (or the caller's thread)
// its result, and the engine hands the output back and reuses the slot.
// The first Direction::headRoom bytes gathered go to head, the rest to in,
// so that the big buffers are whole blocks, on huge pages.
struct Slot {
  std::uint8_t head[1 + tailLength] = {};
  Buffer<std::uint8_t> in;   // the gathered bytes after head's
  Buffer<std::uint8_t> out;  // decoding: the restored block
  std::size_t capacity = 0;  // the bytes in (and out) hold
  std::size_t gathered = 0;
  st4_block_info info{};  // a sorted block is transformed, a raw one goes out as it is
  // The output, valid once done: head[headFrom..headFrom+headSize-1], then
  // body[0..bodySize-1].
  std::size_t headFrom = 0, headSize = 0;
  const std::uint8_t* body = nullptr;
  std::size_t bodySize = 0;
  std::size_t emitted = 0;
  bool reported = false;  // whether the callback has seen it
  // Through st4_stream_code_at: where the block is read from and its output
  // written to, and the first failure of either (the callback's code).
  std::uint64_t readAt = 0, writeAt = 0;
  int ioError = 0;
  bool ioWrite = false;  // the failure was the write's
  bool written = false;  // the output is written, or its write failed
  bool done = false;      // under the stream's lock while workers run
};

// How far the framing of a stream has gone.
struct Framing {
  int header = -1;           // decoding: the header byte, -1 before it
  std::size_t capacity = 0;  // the bytes of a whole block; 0 before it is known
  std::size_t previous = 0;  // the length of the block before, 0 at the first
};

// What a direction supplies; the two are in framing.cpp.
struct Direction {
  std::size_t headRoom;  // the bytes a slot gathers into head
  // Takes what comes before the first block from src[0..n-1] and returns
  // the bytes taken; sets capacity once it is known, or damaged. A slot
  // gathers headRoom + capacity bytes for a whole block.
  std::size_t (*start)(Framing& f, const std::uint8_t* src, std::size_t n, bool& damaged);
  // Buffers for blocks of up to capacity bytes, in place of the slot's own.
  bool (*allocate)(Slot& s, std::size_t capacity);
  std::size_t (*slotMemory)(std::size_t capacity);  // the bytes allocate takes
  // Shapes the block that the slot's gathered bytes make, now that they
  // fill the slot or the input has ended after them: its info and output.
  // False when the block breaks the framing.
  bool (*close)(Framing& f, Slot& s, bool first);
  // Whether a stream may end after what it has had (blocks, 0 or more).
  bool (*mayEnd)(const Framing& f, std::uint64_t blocks);
  void* (*createContext)(std::uint32_t capacity);
  void (*freeContext)(void* context);
  std::size_t (*contextMemory)(std::uint32_t capacity);
  // Transforms a closed slot's block with a context of at least its size
  // and sets its info.result (and info.contexts).
  void (*transform)(void* context, Slot& s);
};

extern const Direction encoding;
extern const Direction decoding;

// A stream of the given direction.
st4_stream* createStream(const Direction& direction, int threads);

// What the caller knows of the input before its first call: its length in
// bytes, which caps the workers at its blocks and sizes the first block's
// buffers, and for decoding the bytes it restores to.
void expect(st4_stream* stream, std::uint64_t size, std::uint64_t restored);

}  // namespace st4
