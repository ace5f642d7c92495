// The stream engine. The caller's thread gathers the input into slots, one
// whole block each, and hands the output back in block order; workers, when
// there are any, transform the blocks in between. Blocks are cut at fixed
// lengths whatever the pieces, so the output depends neither on the pieces
// nor on the thread count. A reset starts a new stream on what the last one
// built: its slots, its contexts and its workers.
#include "stream.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <new>

#include "threads.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

struct st4_stream {
  const st4::Direction* direction = nullptr;
  int threads = 1;
  bool checked = false;      // encoding: write the checked form
  bool tellFormat = false;   // decoding: ST4_ERROR_FORMAT rather than damage
  bool overlap = false;      // through callbacks, one worker reads and transforms, the caller writes
  st4_block_callback callback = nullptr;
  void* opaque = nullptr;

  // One stream's state, which a reset clears.
  st4::Framing framing;
  std::size_t maxBlocks = 0;  // when not 0, the most blocks the input holds
  std::size_t firstRoom = 0;  // when not 0, the bytes the first block can have at most
  bool used = false;          // a coding call was made
  bool ending = false;        // ST4_END was given
  std::size_t left = 0;       // the input it left untaken, which later calls give again
  bool closed = false;        // no more blocks: the input ended and the last is closed
  int error = ST4_OK;         // final once set
  bool notCyclic = false;
  bool ready = false;         // the contexts and workers fit this stream
  std::uint64_t damagedAt = UINT64_MAX;  // the block whose framing is broken
  int fault = ST4_OK;                    // and how: an ST4_ERROR_ code
  // What follows the last block, made once every block is out, and how much
  // of it has been handed back.
  std::uint8_t finale[st4::maxFinish] = {};
  std::size_t finaleSize = 0, finaleOut = 0;
  bool finaleMade = false;

  // Blocks are numbered from 0; block b sits in slot b % slotCount. Those
  // from emitting up to filling have been given; filling is being gathered.
  // Slots keep their buffers from one stream to the next.
  st4::Slot slots[2 * st4::maxThreads];
  std::size_t slotCount = 0;
  std::uint64_t emitting = 0, filling = 0;

  // Worker w works with contexts[w]; without workers, the caller's thread
  // works with contexts[0]. Kept from one stream to the next while they fit:
  // built says for which block size, which cap on the workers, and whether
  // for one worker that reads and transforms the blocks while the caller's
  // thread writes them behind it.
  void* contexts[st4::maxThreads] = {};
  unsigned contextCount = 0;
  std::size_t builtCapacity = 0, builtCap = 0;
  bool builtBehind = false;
  st4::Pool* pool = nullptr;  // the workers; none without one

  // Through st4_stream_code_at: the caller's input and output; whether the
  // first block is out, before which workers write nothing; and whether the
  // run has ended, after which they neither read nor write. firstOut is
  // under the pool's lock.
  st4_io* io = nullptr;
  bool firstOut = false;
  std::atomic<bool> abandoned{false};

  // A call is running, whose callback may only free the stream: freeing then
  // waits for the call to return.
  bool calling = false;
  bool freeing = false;
};

namespace st4 {
namespace {

// Copies input into a slot. The slot is read next by a worker, and not
// soon: stores that go around the cache leave it to the blocks at work and
// spare the caller's thread, which copies every block, the fetch of each
// line it overwrites.
void gatherCopy(std::uint8_t* to, const std::uint8_t* from, std::size_t n) {
#if defined(__SSE2__)
  while (n > 0 && (reinterpret_cast<std::uintptr_t>(to) & 15) != 0) {
    *to++ = *from++;
    --n;
  }
  for (; n >= 64; n -= 64, to += 64, from += 64) {
    for (int i = 0; i < 64; i += 16)
      _mm_stream_si128(reinterpret_cast<__m128i*>(to + i),
                       _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + i)));
  }
  _mm_sfence();
#endif
  std::memcpy(to, from, n);
}

// The first buffers of a stream whose input length is not known: a block
// that outgrows them moves to buffers twice as large, so that what a short
// input maps stays in proportion to it.
constexpr std::size_t firstBuffer = std::size_t{16} << 10;

Slot& slotOf(st4_stream& s, std::uint64_t block) { return s.slots[block % s.slotCount]; }

unsigned workerCount(const st4_stream& s) { return s.pool ? s.pool->count : 0; }

// Gives a slot buffers for capacity bytes, keeping the bytes gathered so far.
// False when memory runs out; the slot is then as it was.
bool fit(st4_stream& s, Slot& slot, std::size_t capacity) {
  if (slot.capacity >= capacity) return true;
  const Direction& d = *s.direction;
  Slot bigger;
  if (!d.allocate(bigger, capacity)) return false;
  if (slot.gathered > d.headRoom)
    std::memcpy(bigger.in.get(), slot.in.get(), slot.gathered - d.headRoom);
  slot.in = std::move(bigger.in);
  slot.out = std::move(bigger.out);
  slot.capacity = capacity;
  return true;
}

// The buffers that block `block` is gathered into: whole blocks, but for the
// first, whose length is not known until it ends, unless the caller said.
std::size_t roomFor(const st4_stream& s, std::uint64_t block) {
  const std::size_t whole = s.framing.unit - s.direction->headRoom;
  if (block > 0 || s.direction->headRoom > 0) return whole;
  return s.firstRoom > 0 ? std::min(whole, s.firstRoom) : std::min(whole, firstBuffer);
}

// The bytes of a slot's output.
std::size_t outputSize(const Slot& slot) { return slot.headSize + slot.bodySize + slot.trailSize; }

// Reads a slot's block from the caller's input into the buffers the stream
// would have gathered it into: headRoom bytes into head, the rest into in.
bool readBlock(const st4_stream& s, Slot& slot) {
  const st4_io& io = *s.io;
  const std::size_t head = std::min(slot.gathered, s.direction->headRoom);
  int error = head > 0 ? io.read(io.opaque, slot.head, head, slot.readAt) : 0;
  if (error == 0 && slot.gathered > head)
    error = io.read(io.opaque, slot.in.get(), slot.gathered - head, slot.readAt + head);
  slot.ioError = error;
  return error == 0;
}

void writeBlock(const st4_stream& s, Slot& slot) {
  const st4_io& io = *s.io;
  int error = 0;
  if (slot.headSize > 0)
    error = io.write(io.opaque, slot.head + slot.headFrom, slot.headSize, slot.writeAt);
  if (error == 0 && slot.bodySize > 0)
    error = io.write(io.opaque, slot.body, slot.bodySize, slot.writeAt + slot.headSize);
  if (error == 0 && slot.trailSize > 0)
    error = io.write(io.opaque, slot.trail, slot.trailSize,
                     slot.writeAt + slot.headSize + slot.bodySize);
  slot.ioError = error;
  slot.ioWrite = error != 0;
  slot.written = true;
}

// Whether a worker may write: once the first block is out, and until the
// run ends.
bool mayWrite(st4_stream& s) {
  std::unique_lock<std::mutex> held(s.pool->lock);
  s.pool->changed.wait(held, [&] { return s.firstOut || s.abandoned; });
  return !s.abandoned;
}

// A block's work; through callbacks, with its read before and, in a worker,
// its write after. The first block's write, every write without workers,
// and every write behind the one worker, is the caller's thread's, after
// the block's callback.
void work(st4_stream& s, void* context, Slot& slot, bool worker) {
  if (s.io && (s.abandoned || !readBlock(s, slot) || s.abandoned)) return;
  s.direction->transform(context, slot);
  if (s.io && worker && !s.builtBehind && slot.info.index > 0 && slot.info.result >= 0 &&
      mayWrite(s))
    writeBlock(s, slot);
}

void workJob(void* owner, void* context, std::uint64_t job) {
  st4_stream& s = *static_cast<st4_stream*>(owner);
  Slot& slot = slotOf(s, job);
  work(s, context, slot, true);
  finish(*s.pool, slot.done);
}

// Frees the workers and contexts, and the slots but the first, which may
// hold the block being gathered.
void tearDown(st4_stream& s) {
  destroyPool(s.pool);
  s.pool = nullptr;
  for (unsigned c = 0; c < s.contextCount; ++c) s.direction->freeContext(s.contexts[c]);
  s.contextCount = 0;
  s.builtCapacity = s.builtCap = 0;
  s.builtBehind = false;
  for (std::size_t i = 1; i < s.slotCount; ++i) s.slots[i] = Slot();
  s.slotCount = std::min<std::size_t>(s.slotCount, 1);
}

// Contexts, slots and workers for blocks of up to capacity bytes, all made
// here, in the caller's thread, so that no worker allocates; those of the
// stream before are kept when they fit. The first context and slot are what
// one thread needs; each worker then needs a context, two slots and its
// thread, and where one of them cannot be had the workers stop there. False
// only when not even the first context can be had, which one thread would
// need as well. Writing behind one thread, its one worker and two slots are
// made as for two threads.
bool setUp(st4_stream& s, std::uint32_t capacity, std::uint64_t block) {
  const Direction& d = *s.direction;
  s.ready = true;
  const std::size_t cap = s.maxBlocks > 0 ? s.maxBlocks : SIZE_MAX;
  const bool behind = s.threads == 1 && s.overlap && s.io && cap > 1;
  if (s.contextCount > 0 && s.builtCapacity >= capacity && s.builtCap >= cap &&
      s.builtBehind == behind)
    return true;
  tearDown(s);
  s.contexts[0] = d.createContext(capacity);
  if (!s.contexts[0]) return false;
  s.contextCount = 1;
  s.builtCapacity = capacity;
  s.builtCap = cap;
  s.builtBehind = behind;
  std::size_t wanted = static_cast<std::size_t>(s.threads);
  if (s.threads == 0 && cap > 1)
    wanted = autoThreads(d.contextMemory(capacity) + 2 * d.slotMemory(s.framing.capacity) +
                         stackBytes());
  wanted = std::min<std::size_t>({wanted, maxThreads, cap});
  if (wanted <= 1 && !behind) return true;
  s.pool = createPool(workJob, &s);
  if (!s.pool) return true;
  // Job j is block j: in the checked form the first sorted block, which
  // sets up the workers, can come after raw blocks that had none.
  rewind(*s.pool, block);
  const std::size_t inUse = s.slotCount;
  auto addSlot = [&] {
    Slot& slot = s.slots[s.slotCount];
    if (d.allocate(slot, s.framing.capacity)) {
      slot.capacity = s.framing.capacity;
      return ++s.slotCount, true;
    }
    slot = Slot();
    return false;
  };
  for (unsigned w = 0; w < wanted; ++w) {
    if (w > 0) {
      s.contexts[w] = d.createContext(capacity);
      if (!s.contexts[w]) break;
      s.contextCount = w + 1;
    }
    bool slots = true;
    while (slots && s.slotCount < 2 * (w + 1)) slots = addSlot();
    if (!slots || !addWorker(*s.pool, s.contexts[w])) break;
  }
  // Contexts that found no worker are of no use; without workers, neither
  // are the slots beyond the first, and the caller's thread does the work.
  const unsigned kept = std::max(workerCount(s), 1u);
  for (unsigned c = kept; c < s.contextCount; ++c) d.freeContext(s.contexts[c]);
  s.contextCount = kept;
  if (workerCount(s) == 0) {
    destroyPool(s.pool);
    s.pool = nullptr;
    for (std::size_t i = inUse; i < s.slotCount; ++i) s.slots[i] = Slot();
    s.slotCount = inUse;
  }
  return true;
}

// Sends a closed block on its way: to the workers, in block order, or
// through the caller's thread when there are none.
void dispatch(st4_stream& s, Slot& slot) {
  if (!s.pool) {
    work(s, s.contexts[0], slot, false);
    slot.done = true;
    return;
  }
  slot.done = false;
  submit(*s.pool);
}

// Closes the block being gathered; at the stream's first sorted block, sets
// up the contexts and workers.
void close(st4_stream& s) {
  const std::uint64_t block = s.filling;
  Slot& slot = slotOf(s, block);
  slot.info = st4_block_info{};
  slot.info.index = block;
  if (const int fault = s.direction->close(s.framing, slot, block == 0)) {
    s.damagedAt = block;
    s.fault = fault;
    s.closed = true;
    return;
  }
  ++s.filling;
  if (!s.ready && slot.info.sorted && !setUp(s, slot.info.size, block)) {
    // The block is reported, and the stream ends, for want of memory.
    slot.info.result = ST4_ERROR_MEMORY;
    slot.done = true;
    s.closed = true;
    return;
  }
  dispatch(s, slot);
}

bool isDone(st4_stream& s, Slot& slot) { return s.pool ? isDone(*s.pool, slot.done) : slot.done; }

void awaitDone(st4_stream& s, Slot& slot) {
  if (s.pool) awaitDone(*s.pool, slot.done);
}

// The result once the input has ended and every block is out.
int ended(const st4_stream& s) { return s.notCyclic ? ST4_NOT_CYCLIC : ST4_DONE; }

// Ends the stream at the block being gathered next, for a fault of the
// framing.
void breakAt(st4_stream& s, int fault) {
  s.damagedAt = s.filling;
  s.fault = fault == ST4_ERROR_FORMAT && !s.tellFormat ? ST4_ERROR_DAMAGED : fault;
  s.closed = true;
}

// Readies the slot of the block to gather next, with buffers for room bytes.
// False when they cannot be had.
bool prepare(st4_stream& s, std::uint64_t block, std::size_t room) {
  if (s.slotCount == 0) s.slotCount = 1;
  Slot& slot = slotOf(s, block);
  slot.gathered = 0;
  slot.emitted = 0;
  slot.reported = false;
  return fit(s, slot, room);
}

// Before a block of the checked form, whose length is known before it is
// gathered, is gathered: the contexts and workers for it, when they are still
// to be made or are too small for it. That is the first sorted block of the
// input, which raw blocks of earlier streams may come before, or the first
// block of a later stream, longer than those before. Either way every block
// before it is out, as the end record before it waits for that, so that the
// slots can be laid out anew. Where not even one context can be had, the
// block's close reports it.
void readyFor(st4_stream& s) {
  const std::size_t length = s.framing.length;
  if (length < minSortedBlock || (s.ready && length <= s.builtCapacity)) return;
  if (!setUp(s, static_cast<std::uint32_t>(length), s.filling)) s.ready = false;
}

// Runs the framing over what comes between blocks; false when it waits for
// the blocks before to be out.
bool between(st4_stream& s, const std::uint8_t* src, std::size_t n, std::size_t& taken) {
  Framing& f = s.framing;
  taken = s.direction->take(f, src, n, s.emitting == s.filling);
  if (f.fault != 0) breakAt(s, f.fault);
  return taken > 0 || f.unit > 0 || f.fault != 0;
}

// Takes input into the block being gathered. False when every slot is in
// use, or the block's buffers cannot be had (error is then set).
bool gather(st4_stream& s, st4_in_buffer& in) {
  const Direction& d = *s.direction;
  if (s.framing.unit == 0) {
    std::size_t taken = 0;
    const bool going = between(s, in.src + in.pos, in.size - in.pos, taken);
    in.pos += taken;
    return going;
  }
  if (s.slotCount > 0 && s.filling - s.emitting >= s.slotCount) return false;
  const std::size_t room = s.framing.unit;
  if (s.slotCount == 0 || slotOf(s, s.filling).gathered == 0) {
    readyFor(s);
    if (!prepare(s, s.filling, roomFor(s, s.filling))) {
      s.error = ST4_ERROR_MEMORY;
      return false;
    }
  }
  Slot& slot = slotOf(s, s.filling);
  if (slot.gathered < d.headRoom) {
    const std::size_t n = std::min(d.headRoom - slot.gathered, in.size - in.pos);
    std::memcpy(slot.head + slot.gathered, in.src + in.pos, n);
    slot.gathered += n;
    in.pos += n;
  }
  if (slot.gathered >= d.headRoom) {
    const std::size_t whole = room - d.headRoom;
    if (slot.gathered == d.headRoom + slot.capacity && slot.capacity < whole &&
        !fit(s, slot, std::min(2 * slot.capacity, whole))) {
      s.error = ST4_ERROR_MEMORY;
      return false;
    }
    const std::size_t n =
        std::min(std::min(d.headRoom + slot.capacity, room) - slot.gathered, in.size - in.pos);
    if (n > 0) gatherCopy(slot.in.get() + slot.gathered - d.headRoom, in.src + in.pos, n);
    slot.gathered += n;
    in.pos += n;
  }
  if (slot.gathered == room) close(s);
  return true;
}

// Hands back from piece[0..size-1], from done on, what out has room for;
// whether all of it is out.
bool handBack(const std::uint8_t* piece, std::size_t size, std::size_t& done,
              st4_out_buffer& out) {
  const std::size_t n = std::min(size - done, out.size - out.pos);
  if (n > 0) std::memcpy(out.dst + out.pos, piece + done, n);
  done += n;
  out.pos += n;
  return done == size;
}

// Hands back what is left of a slot's output; whether all of it is out.
bool emit(Slot& slot, st4_out_buffer& out) {
  const std::uint8_t* const pieces[] = {slot.head + slot.headFrom, slot.body, slot.trail};
  const std::size_t sizes[] = {slot.headSize, slot.bodySize, slot.trailSize};
  std::size_t start = 0;
  for (std::size_t p = 0; p < 3; ++p) {
    if (slot.emitted < start + sizes[p]) {
      std::size_t done = slot.emitted - start;
      const bool whole = handBack(pieces[p], sizes[p], done, out);
      slot.emitted = start + done;
      if (!whole) return false;
    }
    start += sizes[p];
  }
  return true;
}

// Makes what follows the last block, once.
void makeFinale(st4_stream& s) {
  if (s.finaleMade) return;
  s.finaleSize = s.direction->finish(s.framing, s.finale);
  s.finaleMade = true;
}

// Once every block is out: what follows them, then the stream's result.
int finishOut(st4_stream& s, st4_out_buffer& out) {
  makeFinale(s);
  return handBack(s.finale, s.finaleSize, s.finaleOut, out) ? ended(s) : ST4_OK;
}

int step(st4_stream& s, st4_out_buffer& out, st4_in_buffer& in, int mode) {
  for (;;) {
    // The oldest block first: its output, once done, goes out before
    // anything else is taken.
    if (s.emitting < s.filling) {
      Slot& slot = slotOf(s, s.emitting);
      if (isDone(s, slot)) {
        if (!slot.reported) {
          slot.reported = true;
          if (s.callback) s.callback(&slot.info, s.opaque);
          if (s.freeing) return ST4_ERROR_ARGUMENT;
          if (slot.info.result < 0) return s.error = slot.info.result;
          if (slot.info.result == ST4_NOT_CYCLIC) s.notCyclic = true;
          s.direction->reported(s.framing, slot);
        }
        if (!emit(slot, out)) return ST4_OK;
        slot.gathered = 0;
        ++s.emitting;
        // A call ends with each block, so that the caller can write it out
        // before the next block is reported; a failure comes in a call of
        // its own, which hands back nothing.
        const bool last = s.closed && s.emitting == s.filling && s.emitting != s.damagedAt;
        return last ? finishOut(s, out) : ST4_OK;
      }
    }
    if (s.emitting == s.damagedAt) return s.error = s.fault;
    if (!s.closed && in.pos < in.size) {
      if (gather(s, in)) continue;
      if (s.error < 0) return s.error;
    } else if (!s.closed && s.ending) {
      // The block being gathered, if any, is the last; a slot whose block is
      // in flight is not being gathered.
      const bool partial = s.slotCount > 0 && s.filling - s.emitting < s.slotCount &&
                           slotOf(s, s.filling).gathered > 0;
      if (partial) {
        close(s);
      } else if (const int fault = s.direction->mayEnd(s.framing, s.filling)) {
        breakAt(s, fault);
      }
      s.closed = true;
      continue;
    }
    if (s.emitting == s.filling) {
      if (s.closed) return s.emitting == s.damagedAt ? s.error = s.fault : finishOut(s, out);
      return mode == ST4_FLUSH ? ST4_DONE : ST4_OK;
    }
    // The oldest block is with a worker. Only a caller with input it cannot
    // place, or one that flushes or ends, waits for it.
    if (mode == ST4_RUN && in.pos == in.size) return ST4_OK;
    awaitDone(s, slotOf(s, s.emitting));
  }
}

int code(st4_stream& s, st4_out_buffer& out, st4_in_buffer& in, int mode) {
  if (s.io) return ST4_ERROR_ARGUMENT;
  s.used = true;
  if (s.error < 0) return s.error;
  if (s.ending && (mode != ST4_END || in.size - in.pos != s.left)) return ST4_ERROR_ARGUMENT;
  if (mode == ST4_END) s.ending = true;
  const int result = step(s, out, in, mode);
  s.left = in.size - in.pos;
  return result;
}

// Ends a run through callbacks: no block is read or written once it returns.
int endAt(st4_stream& s, int result) {
  if (s.pool) {
    {
      const std::lock_guard<std::mutex> held(s.pool->lock);
      s.abandoned = true;
    }
    s.pool->changed.notify_all();
  }
  s.abandoned = true;
  for (std::uint64_t b = s.emitting; b < s.filling; ++b) awaitDone(s, slotOf(s, b));
  return result;
}

int failedIo(st4_stream& s, st4_io& io, int error, bool writing) {
  io.error = error;
  io.writing = writing;
  return endAt(s, ST4_ERROR_IO);
}

// The input's length and the framing give each block's place in the input
// and in the output, so blocks are closed before they are read; a worker
// reads, transforms and writes each. What comes between the blocks, which
// the framing reads itself, the caller's thread reads as it goes. The
// caller's thread reports the blocks in order, and stops at the first that
// fails.
int codeAt(st4_stream& s, st4_io& io) {
  const Direction& d = *s.direction;
  Framing& f = s.framing;
  s.io = &io;
  s.ending = true;
  io.written = 0;
  io.error = 0;
  io.writing = 0;
  if (s.maxBlocks == 0) expect(&s, io.size, io.size);
  std::uint64_t at = 0, outAt = 0;
  for (;;) {
    while (!s.closed && (s.slotCount == 0 || s.filling - s.emitting < s.slotCount)) {
      if (at == io.size) {
        if (const int fault = d.mayEnd(f, s.filling)) breakAt(s, fault);
        s.closed = true;
        break;
      }
      if (f.unit == 0) {
        // More than any field needs: the framing takes what it needs.
        std::uint8_t bytes[endLength];
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof bytes, io.size - at));
        if (const int error = io.read(io.opaque, bytes, n, at)) return failedIo(s, io, error, false);
        std::size_t taken = 0;
        const bool going = between(s, bytes, n, taken);
        at += taken;
        if (!going) break;
        continue;
      }
      readyFor(s);
      const auto gathered =
          static_cast<std::size_t>(std::min<std::uint64_t>(f.unit, io.size - at));
      if (!prepare(s, s.filling, std::max(gathered, d.headRoom) - d.headRoom))
        return endAt(s, ST4_ERROR_MEMORY);
      Slot& slot = slotOf(s, s.filling);
      slot.gathered = gathered;
      slot.readAt = at;
      slot.writeAt = outAt;
      slot.ioError = 0;
      slot.ioWrite = slot.written = false;
      const std::uint64_t block = s.filling;
      close(s);
      if (s.damagedAt == block) break;
      at += slot.gathered;
      outAt += outputSize(slot);
    }
    if (s.emitting == s.damagedAt) return endAt(s, s.fault);
    if (s.emitting == s.filling) {
      makeFinale(s);
      if (s.finaleSize > 0) {
        if (const int error = io.write(io.opaque, s.finale, s.finaleSize, io.written))
          return failedIo(s, io, error, true);
        io.written += s.finaleSize;
      }
      return endAt(s, ended(s));
    }
    Slot& slot = slotOf(s, s.emitting);
    awaitDone(s, slot);
    if (slot.ioError != 0 && !slot.ioWrite) return failedIo(s, io, slot.ioError, false);
    if (s.callback) s.callback(&slot.info, s.opaque);
    if (s.freeing) return endAt(s, ST4_ERROR_ARGUMENT);
    if (slot.info.result < 0) return endAt(s, slot.info.result);
    if (slot.info.result == ST4_NOT_CYCLIC) s.notCyclic = true;
    d.reported(f, slot);
    if (!slot.written) writeBlock(s, slot);
    if (slot.ioWrite) return failedIo(s, io, slot.ioError, true);
    // Workers started later, in the checked form, find it set.
    if (s.emitting == 0 && s.pool) {
      {
        const std::lock_guard<std::mutex> held(s.pool->lock);
        s.firstOut = true;
      }
      s.pool->changed.notify_all();
    } else if (s.emitting == 0) {
      s.firstOut = true;
    }
    io.written += outputSize(slot);
    ++s.emitting;
  }
}

// Whether the stream's workers belong to the parent of this process, a
// child through fork(): the stream can then only be reset or freed.
bool forked(const st4_stream& s) { return s.pool && inherited(*s.pool); }

// Drops the stream being coded, once no worker holds a block of it, and
// readies the stream for a new one.
void clear(st4_stream& s) {
  if (forked(s)) {
    tearDown(s);
  } else if (s.pool) {
    for (std::uint64_t b = s.emitting; b < s.filling; ++b) awaitDone(s, slotOf(s, b));
    rewind(*s.pool, 0);
  }
  for (std::size_t i = 0; i < s.slotCount; ++i) {
    s.slots[i].gathered = 0;
    s.slots[i].done = false;
  }
  s.framing = Framing();
  s.framing.checked = s.checked;
  s.maxBlocks = s.firstRoom = 0;
  s.used = s.ending = s.closed = s.notCyclic = s.ready = false;
  s.left = 0;
  s.error = ST4_OK;
  s.damagedAt = UINT64_MAX;
  s.fault = ST4_OK;
  s.finaleSize = s.finaleOut = 0;
  s.finaleMade = false;
  s.emitting = s.filling = 0;
  s.io = nullptr;
  s.firstOut = false;
  s.abandoned = false;
}

void destroy(st4_stream* s) {
  tearDown(*s);
  s->~st4_stream();
  std::free(s);
}

// Runs a coding call, and frees the stream after it if its callback asked.
template <typename Call>
int guarded(st4_stream& s, Call call) {
  if (s.calling || forked(s)) return ST4_ERROR_ARGUMENT;
  s.calling = true;
  const int result = call();
  s.calling = false;
  if (s.freeing) destroy(&s);
  return result;
}

}  // namespace

st4_stream* createStream(const Direction& direction, int threads) {
  if (threads < 0) return nullptr;
  void* const memory = std::malloc(sizeof(st4_stream));
  if (!memory) return nullptr;
  auto* const s = new (memory) st4_stream;
  s->direction = &direction;
  s->threads = threads;
  return s;
}

void expect(st4_stream* s, std::uint64_t size, std::uint64_t restored) {
  const std::uint64_t input = s->direction->headRoom > 0 ? restored : size;
  s->maxBlocks = static_cast<std::size_t>(
      std::min<std::uint64_t>(input / blockSize + 1, SIZE_MAX));
  s->firstRoom = static_cast<std::size_t>(std::min<std::uint64_t>(
      std::max<std::uint64_t>(input, 1), blockSize));
}

}  // namespace st4

extern "C" {

st4_stream* st4_encode_stream_create(int threads) {
  return st4::createStream(st4::encoding, threads);
}

st4_stream* st4_decode_stream_create(int threads) {
  return st4::createStream(st4::decoding, threads);
}

void st4_stream_free(st4_stream* stream) {
  if (!stream) return;
  if (stream->calling) {
    stream->freeing = true;
    return;
  }
  st4::destroy(stream);
}

int st4_stream_set_callback(st4_stream* stream, st4_block_callback callback, void* opaque) {
  if (!stream || st4::forked(*stream)) return ST4_ERROR_ARGUMENT;
  stream->callback = callback;
  stream->opaque = opaque;
  return ST4_OK;
}

int st4_stream_set_parameter(st4_stream* stream, int parameter, long long value) {
  if (!stream || stream->used || stream->calling || st4::forked(*stream))
    return ST4_ERROR_ARGUMENT;
  switch (parameter) {
    case ST4_PARAMETER_THREADS:
      if (value < 0 || value > INT_MAX) return ST4_ERROR_ARGUMENT;
      if (static_cast<int>(value) != stream->threads) {
        // Workers for another count are of no use; the next stream makes its own.
        st4::tearDown(*stream);
        stream->threads = static_cast<int>(value);
      }
      return ST4_OK;
    case ST4_PARAMETER_CHECKED:
      // Decode streams read both forms by themselves.
      if (stream->direction != &st4::encoding || value < 0 || value > 1) return ST4_ERROR_ARGUMENT;
      stream->checked = value == 1;
      stream->framing.checked = stream->checked;
      return ST4_OK;
    case ST4_PARAMETER_TELL_FORMAT:
      if (stream->direction != &st4::decoding || value < 0 || value > 1) return ST4_ERROR_ARGUMENT;
      stream->tellFormat = value == 1;
      return ST4_OK;
    case ST4_PARAMETER_OVERLAP:
      if (value < 0 || value > 1) return ST4_ERROR_ARGUMENT;
      stream->overlap = value == 1;
      return ST4_OK;
    default:
      return ST4_ERROR_ARGUMENT;
  }
}

int st4_stream_reset(st4_stream* stream) {
  if (!stream || stream->calling) return ST4_ERROR_ARGUMENT;
  st4::clear(*stream);
  return ST4_OK;
}

size_t st4_stream_in_size(void) { return ST4_BLOCK_SIZE; }

// The first block of a checked stream of one block, with the end record.
size_t st4_stream_out_size(void) {
  return st4::frameLength + st4::lengthField + ST4_TAIL_SIZE + ST4_BLOCK_SIZE +
         st4::checksumLength + st4::endLength;
}

int st4_stream_code(st4_stream* stream, st4_out_buffer* out, st4_in_buffer* in, int mode) {
  if (!stream || !out || !in || out->pos > out->size || in->pos > in->size ||
      (!out->dst && out->size > 0) || (!in->src && in->size > 0) || mode < ST4_RUN ||
      mode > ST4_END)
    return ST4_ERROR_ARGUMENT;
  return st4::guarded(*stream, [&] { return st4::code(*stream, *out, *in, mode); });
}

int st4_stream_code_at(st4_stream* stream, st4_io* io) {
  if (!stream || !io || !io->read || !io->write || stream->used) return ST4_ERROR_ARGUMENT;
  return st4::guarded(*stream, [&] {
    stream->used = true;
    return st4::codeAt(*stream, *io);
  });
}

}  // extern "C"
