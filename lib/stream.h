// The stream engine's parts that each direction's framing fills in: the
// blocks in flight, the state of the framing, and the calls through which the
// engine, which knows nothing of the format, gathers, checks and transforms
// blocks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "buffer.h"
#include "format.h"
#include "framing.h"
#include "st4.h"

namespace st4 {

// One block in flight. The engine gathers its bytes; once it is whole, the
// framing gives it its shape and output, a worker (or the caller's thread)
// its result, and the engine hands the output back and reuses the slot.
// The first Direction::headRoom bytes gathered go to head, the rest to in,
// so that the big buffers are whole blocks, on huge pages.
struct Slot {
  // Encoding: the framing's bytes before the payload, with the tail last;
  // decoding: the first headRoom bytes gathered.
  std::uint8_t head[16] = {};
  Buffer<std::uint8_t> in;   // the gathered bytes after head's
  Buffer<std::uint8_t> out;  // decoding: the restored block
  std::size_t capacity = 0;  // the bytes in (and out) hold
  std::size_t gathered = 0;
  st4_block_info info{};  // a sorted block is transformed, a raw one goes out as it is
  // The output, valid once done: head[headFrom..headFrom+headSize-1], then
  // body[0..bodySize-1], then trail[0..trailSize-1].
  std::size_t headFrom = 0, headSize = 0;
  const std::uint8_t* body = nullptr;
  std::size_t bodySize = 0;
  std::uint8_t trail[checksumLength] = {};
  std::size_t trailSize = 0;
  std::size_t emitted = 0;
  bool reported = false;  // whether the callback has seen it
  // The checked form: the block's number in its stream, and its checksum
  // (encoding: computed; decoding: as the stream has it, once transformed).
  bool checked = false;
  std::uint64_t number = 0, sum = 0;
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
  int header = -1;           // plain decoding: the header byte, -1 before it
  std::size_t capacity = 0;  // the bytes in of a slot needs for any block of the stream
  std::size_t unit = 0;      // the bytes of the next block to gather; 0 between blocks
  std::size_t previous = 0;  // the length of the block before in its stream, 0 at the first
  bool checked = false;      // encoding: write the checked form; decoding: reading it
  int fault = 0;             // decoding: what broke the framing, an ST4_ERROR_ code
  // The checked form. Decoding: where the framing stands between blocks and
  // the bytes of the field there so far, the next block's length, and the
  // blocks and input bytes of the stream closed so far; the chain of the
  // blocks reported. Encoding: the blocks, bytes and chain reported.
  int step = 0;
  std::uint8_t field[endLength] = {};
  std::size_t have = 0;
  std::size_t length = 0;
  std::uint64_t blocks = 0, bytes = 0, chained = 0;
  std::uint64_t streams = 0;  // decoding: the checked streams ended so far
};

// The most bytes Direction::finish writes.
constexpr std::size_t maxFinish = frameLength + endLength;

// What a direction supplies; the two are in framing.cpp.
struct Direction {
  std::size_t headRoom;  // the bytes a slot gathers into head
  // Takes from src[0..n-1] what comes before the next block (the header
  // byte; in the checked form the fields around the records) and returns the
  // bytes taken; sets unit once the next block's bytes follow, sets capacity
  // for the slots, or sets fault. drained: every block closed so far is out.
  // Taking nothing from n > 0 bytes, with neither set, asks for the blocks
  // closed so far to be out first.
  std::size_t (*take)(Framing& f, const std::uint8_t* src, std::size_t n, bool drained);
  // Buffers for blocks of up to capacity bytes, in place of the slot's own.
  bool (*allocate)(Slot& s, std::size_t capacity);
  std::size_t (*slotMemory)(std::size_t capacity);  // the bytes allocate takes
  // Shapes the block that the slot's gathered bytes make, now that they
  // fill the unit or the input has ended after them: its info and output.
  // 0, or the fault when the block breaks the framing.
  int (*close)(Framing& f, Slot& s, bool first);
  // 0 when the stream may end after what it has had (blocks, 0 or more), or
  // the fault.
  int (*mayEnd)(const Framing& f, std::uint64_t blocks);
  // Called in block order, in the caller's thread, for each block reported
  // without an error.
  void (*reported)(Framing& f, const Slot& s);
  // Writes to out what follows the last block once every block is out, and
  // returns its length (at most maxFinish).
  std::size_t (*finish)(const Framing& f, std::uint8_t* out);
  void* (*createContext)(std::uint32_t capacity);
  void (*freeContext)(void* context);
  std::size_t (*contextMemory)(std::uint32_t capacity);
  // Transforms a closed slot's block, raw or sorted, the latter with a
  // context of at least its size, and sets its info.result (and
  // info.contexts).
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
