// The stream engine. The caller's thread gathers the input into slots, one
// whole block each, and hands the output back in block order; workers, when
// there are any, transform the blocks in between. Blocks are cut at fixed
// lengths whatever the pieces, so the output depends neither on the pieces
// nor on the thread count.
#include "stream.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <new>

#include "threads.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

struct st4_stream {
  const st4::Direction* direction = nullptr;
  int threads = 1;
  std::size_t maxBlocks = 0;
  st4_block_callback callback = nullptr;
  void* opaque = nullptr;

  st4::Framing framing;
  bool used = false;      // a coding call was made
  bool ending = false;    // ST4_END was given
  std::size_t left = 0;   // the input it left untaken, which later calls give again
  bool closed = false;    // no more blocks: the input ended and the last is closed
  int error = ST4_OK;     // final once set
  bool notCyclic = false;
  std::uint64_t damagedAt = UINT64_MAX;  // the block whose framing is broken

  // Blocks are numbered from 0; block b sits in slot b % slotCount. Those
  // from emitting up to filling have been given; filling is being gathered.
  st4::Slot slots[2 * st4::maxThreads];
  std::size_t slotCount = 0;
  std::uint64_t emitting = 0, filling = 0;
  bool setUp = false;  // contexts and workers, made when the first block closes

  // Worker w works with contexts[w]; without workers, the caller's thread
  // works with contexts[0].
  void* contexts[st4::maxThreads] = {};
  unsigned contextCount = 0;
  struct Worker {
    st4_stream* stream;
    void* context;
    pthread_t thread;
  } workers[st4::maxThreads] = {};
  unsigned workerCount = 0;

  // Under the lock while workers run: the blocks handed to them, the next
  // one to take, and each slot's done flag.
  std::mutex lock;
  std::condition_variable queued, finished;
  std::uint64_t dispatched = 0, taken = 0;
  bool stop = false;

  // Through st4_stream_code_at: the caller's input and output; whether the
  // first block is out, before which workers write nothing; and whether the
  // run has ended, after which they neither read nor write.
  st4_io* io = nullptr;
  bool firstOut = false;  // under the lock
  std::condition_variable opened;
  std::atomic<bool> abandoned{false};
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

Slot& slotOf(st4_stream& s, std::uint64_t block) { return s.slots[block % s.slotCount]; }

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
  slot.ioError = error;
  slot.ioWrite = error != 0;
  slot.written = true;
}

// Whether a worker may write: once the first block is out, and until the
// run ends.
bool mayWrite(st4_stream& s) {
  std::unique_lock<std::mutex> held(s.lock);
  s.opened.wait(held, [&] { return s.firstOut || s.abandoned; });
  return !s.abandoned;
}

// A block's work; through callbacks, with its read before and, in a worker,
// its write after. The first block's write, and every write without
// workers, is the caller's thread's, after the block's callback.
void work(st4_stream& s, void* context, Slot& slot, bool worker) {
  if (s.io && (s.abandoned || !readBlock(s, slot) || s.abandoned)) return;
  if (slot.info.sorted) s.direction->transform(context, slot);
  if (s.io && worker && slot.info.index > 0 && slot.info.result >= 0 && mayWrite(s))
    writeBlock(s, slot);
}

void* workAll(void* opaque) {
  const auto& worker = *static_cast<const st4_stream::Worker*>(opaque);
  st4_stream& s = *worker.stream;
  for (;;) {
    std::uint64_t block;
    {
      std::unique_lock<std::mutex> held(s.lock);
      s.queued.wait(held, [&] { return s.stop || s.taken < s.dispatched; });
      if (s.stop) return nullptr;
      block = s.taken++;
    }
    Slot& slot = slotOf(s, block);
    work(s, worker.context, slot, true);
    {
      const std::lock_guard<std::mutex> held(s.lock);
      slot.done = true;
    }
    s.finished.notify_all();
  }
}

// Contexts, slots and workers for blocks of up to capacity bytes, all made
// here, in the caller's thread, so that no worker allocates. The first
// context and slot are what one thread needs; each worker then needs a
// context, two slots and its thread, and where one of them cannot be had
// the workers stop there. False only when not even the first context can be
// had, which one thread would need as well.
bool setUp(st4_stream& s, std::uint32_t capacity) {
  const Direction& d = *s.direction;
  s.setUp = true;
  s.contexts[0] = d.createContext(capacity);
  if (!s.contexts[0]) return false;
  s.contextCount = 1;
  std::size_t wanted = static_cast<std::size_t>(s.threads);
  if (s.threads == 0)
    wanted = autoThreads(d.contextMemory(capacity) + 2 * d.slotMemory(s.framing) + stackBytes());
  wanted = std::min<std::size_t>(wanted, maxThreads);
  if (s.maxBlocks > 0) wanted = std::min(wanted, s.maxBlocks);
  if (wanted <= 1) return true;
  const std::size_t inUse = s.slotCount;
  auto addSlot = [&] {
    if (d.allocate(s.slots[s.slotCount], s.framing)) return ++s.slotCount, true;
    s.slots[s.slotCount] = Slot();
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
    if (!slots) break;
    st4_stream::Worker& worker = s.workers[w];
    worker = {&s, s.contexts[w], {}};
    if (!startThread(worker.thread, workAll, &worker)) break;
    s.workerCount = w + 1;
  }
  // Contexts that found no worker are of no use; without workers, neither
  // are the slots beyond the first, and the caller's thread does the work.
  const unsigned kept = std::max(s.workerCount, 1u);
  for (unsigned c = kept; c < s.contextCount; ++c) d.freeContext(s.contexts[c]);
  s.contextCount = kept;
  if (s.workerCount == 0) {
    for (std::size_t i = inUse; i < s.slotCount; ++i) s.slots[i] = Slot();
    s.slotCount = inUse;
  }
  return true;
}

// Sends a closed block on its way: to the workers, in block order, or
// through the caller's thread when there are none.
void dispatch(st4_stream& s, Slot& slot) {
  if (s.workerCount == 0) {
    work(s, s.contexts[0], slot, false);
    slot.done = true;
    return;
  }
  {
    const std::lock_guard<std::mutex> held(s.lock);
    slot.done = false;
    ++s.dispatched;
  }
  s.queued.notify_one();
}

// Closes the block being gathered; at its first, sets up the stream.
void close(st4_stream& s) {
  const std::uint64_t block = s.filling;
  Slot& slot = slotOf(s, block);
  slot.info = st4_block_info{};
  slot.info.index = block;
  if (!s.direction->close(s.framing, slot, block == 0)) {
    s.damagedAt = block;
    s.closed = true;
    return;
  }
  ++s.filling;
  if (!s.setUp && slot.info.sorted && !setUp(s, slot.info.size)) {
    // The block is reported, and the stream ends, for want of memory.
    slot.info.result = ST4_ERROR_MEMORY;
    slot.done = true;
    s.closed = true;
    return;
  }
  dispatch(s, slot);
}

bool isDone(st4_stream& s, Slot& slot) {
  if (s.workerCount == 0) return slot.done;
  const std::lock_guard<std::mutex> held(s.lock);
  return slot.done;
}

void awaitDone(st4_stream& s, Slot& slot) {
  if (s.workerCount == 0) return;
  std::unique_lock<std::mutex> held(s.lock);
  s.finished.wait(held, [&] { return slot.done; });
}

// The result once the input has ended and every block is out.
int ended(const st4_stream& s) { return s.notCyclic ? ST4_NOT_CYCLIC : ST4_DONE; }

// Takes input into the block being gathered. False when every slot is in
// use, or the first slot cannot be had (error is then set).
bool gather(st4_stream& s, st4_in_buffer& in) {
  const Direction& d = *s.direction;
  if (s.framing.capacity == 0) {
    bool damaged = false;
    in.pos += d.start(s.framing, in.src + in.pos, in.size - in.pos, damaged);
    if (damaged) {
      s.damagedAt = 0;
      s.closed = true;
    }
    return true;
  }
  if (s.slotCount == 0) {
    if (!d.allocate(s.slots[0], s.framing)) {
      s.slots[0] = Slot();
      s.error = ST4_ERROR_MEMORY;
      return false;
    }
    s.slotCount = 1;
  }
  const std::size_t room = d.headRoom + s.framing.capacity;
  if (s.filling - s.emitting >= s.slotCount) return false;
  Slot& slot = slotOf(s, s.filling);
  if (slot.gathered == 0) {
    slot.emitted = 0;
    slot.reported = false;
  }
  if (slot.gathered < d.headRoom) {
    const std::size_t n = std::min(d.headRoom - slot.gathered, in.size - in.pos);
    std::memcpy(slot.head + slot.gathered, in.src + in.pos, n);
    slot.gathered += n;
    in.pos += n;
  }
  if (slot.gathered >= d.headRoom) {
    const std::size_t n = std::min(room - slot.gathered, in.size - in.pos);
    if (n > 0) gatherCopy(slot.in.get() + slot.gathered - d.headRoom, in.src + in.pos, n);
    slot.gathered += n;
    in.pos += n;
  }
  if (slot.gathered == room) close(s);
  return true;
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
          if (slot.info.result < 0) return s.error = slot.info.result;
          if (slot.info.result == ST4_NOT_CYCLIC) s.notCyclic = true;
        }
        if (slot.emitted < slot.headSize) {
          const std::size_t n = std::min(slot.headSize - slot.emitted, out.size - out.pos);
          if (n > 0) std::memcpy(out.dst + out.pos, slot.head + slot.headFrom + slot.emitted, n);
          slot.emitted += n;
          out.pos += n;
        }
        if (slot.emitted >= slot.headSize) {
          const std::size_t done = slot.emitted - slot.headSize;
          const std::size_t n = std::min(slot.bodySize - done, out.size - out.pos);
          if (n > 0) std::memcpy(out.dst + out.pos, slot.body + done, n);
          slot.emitted += n;
          out.pos += n;
        }
        if (slot.emitted < slot.headSize + slot.bodySize) return ST4_OK;
        slot.gathered = 0;
        ++s.emitting;
        // A call ends with each block, so that the caller can write it out
        // before the next block is reported; a failure comes in a call of
        // its own, which hands back nothing.
        const bool last = s.closed && s.emitting == s.filling && s.emitting != s.damagedAt;
        return last ? ended(s) : ST4_OK;
      }
    }
    if (s.emitting == s.damagedAt) return s.error = ST4_ERROR_DAMAGED;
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
      } else if (!s.direction->mayEnd(s.framing, s.filling)) {
        s.damagedAt = s.filling;
      }
      s.closed = true;
      continue;
    }
    if (s.emitting == s.filling) {
      if (s.closed) return s.emitting == s.damagedAt ? s.error = ST4_ERROR_DAMAGED : ended(s);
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
  {
    const std::lock_guard<std::mutex> held(s.lock);
    s.abandoned = true;
  }
  s.opened.notify_all();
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
// reads, transforms and writes each. The caller's thread reports them in
// order, and stops at the first that fails.
int codeAt(st4_stream& s, st4_io& io) {
  const Direction& d = *s.direction;
  s.io = &io;
  s.ending = true;
  io.written = 0;
  io.error = 0;
  io.writing = 0;
  if (s.maxBlocks == 0) s.maxBlocks = static_cast<std::size_t>(io.size / blockSize + 1);
  // What comes before the first block, taken as st4_stream_code takes it.
  std::uint8_t start[8];
  const auto first = static_cast<std::size_t>(std::min<std::uint64_t>(io.size, sizeof start));
  if (first > 0) {
    if (const int error = io.read(io.opaque, start, first, 0)) return failedIo(s, io, error, false);
  }
  bool damaged = false;
  std::uint64_t at = d.start(s.framing, start, first, damaged), outAt = 0;
  if (damaged) {
    s.damagedAt = 0;
    s.closed = true;
  }
  for (;;) {
    while (!s.closed && (s.slotCount == 0 || s.filling - s.emitting < s.slotCount)) {
      if (at == io.size) {
        if (!d.mayEnd(s.framing, s.filling)) s.damagedAt = s.filling;
        s.closed = true;
        break;
      }
      if (s.slotCount == 0) {
        if (!d.allocate(s.slots[0], s.framing)) {
          s.slots[0] = Slot();
          return endAt(s, ST4_ERROR_MEMORY);
        }
        s.slotCount = 1;
      }
      Slot& slot = slotOf(s, s.filling);
      slot.gathered = static_cast<std::size_t>(
          std::min<std::uint64_t>(d.headRoom + s.framing.capacity, io.size - at));
      slot.readAt = at;
      slot.writeAt = outAt;
      slot.ioError = 0;
      slot.ioWrite = slot.written = false;
      const std::uint64_t block = s.filling;
      close(s);
      if (s.damagedAt == block) break;
      at += slot.gathered;
      outAt += slot.headSize + slot.bodySize;
    }
    if (s.emitting == s.damagedAt) return endAt(s, ST4_ERROR_DAMAGED);
    if (s.emitting == s.filling) return endAt(s, ended(s));
    Slot& slot = slotOf(s, s.emitting);
    awaitDone(s, slot);
    if (slot.ioError != 0 && !slot.ioWrite) return failedIo(s, io, slot.ioError, false);
    if (s.callback) s.callback(&slot.info, s.opaque);
    if (slot.info.result < 0) return endAt(s, slot.info.result);
    if (slot.info.result == ST4_NOT_CYCLIC) s.notCyclic = true;
    if (!slot.written) writeBlock(s, slot);
    if (slot.ioWrite) return failedIo(s, io, slot.ioError, true);
    if (s.emitting == 0 && s.workerCount > 0) {
      {
        const std::lock_guard<std::mutex> held(s.lock);
        s.firstOut = true;
      }
      s.opened.notify_all();
    }
    io.written += slot.headSize + slot.bodySize;
    ++s.emitting;
  }
}

void destroy(st4_stream* s) {
  {
    const std::lock_guard<std::mutex> held(s->lock);
    s->stop = true;
  }
  s->queued.notify_all();
  for (unsigned w = 0; w < s->workerCount; ++w) pthread_join(s->workers[w].thread, nullptr);
  for (unsigned c = 0; c < s->contextCount; ++c) s->direction->freeContext(s->contexts[c]);
  s->~st4_stream();
  std::free(s);
}

}  // namespace

st4_stream* createStream(const Direction& direction, int threads, std::size_t maxBlocks) {
  if (threads < 0) return nullptr;
  void* const memory = std::malloc(sizeof(st4_stream));
  if (!memory) return nullptr;
  auto* const s = new (memory) st4_stream;
  s->direction = &direction;
  s->threads = threads;
  s->maxBlocks = maxBlocks;
  return s;
}

}  // namespace st4

extern "C" {

st4_stream* st4_encode_stream_create(int threads) {
  return st4::createStream(st4::encoding, threads, 0);
}

st4_stream* st4_decode_stream_create(int threads) {
  return st4::createStream(st4::decoding, threads, 0);
}

void st4_stream_free(st4_stream* stream) {
  if (stream) st4::destroy(stream);
}

int st4_stream_set_callback(st4_stream* stream, st4_block_callback callback, void* opaque) {
  if (!stream) return ST4_ERROR_ARGUMENT;
  stream->callback = callback;
  stream->opaque = opaque;
  return ST4_OK;
}

int st4_stream_code(st4_stream* stream, st4_out_buffer* out, st4_in_buffer* in, int mode) {
  if (!stream || !out || !in || out->pos > out->size || in->pos > in->size ||
      (!out->dst && out->size > 0) || (!in->src && in->size > 0) || mode < ST4_RUN ||
      mode > ST4_END)
    return ST4_ERROR_ARGUMENT;
  return st4::code(*stream, *out, *in, mode);
}

int st4_stream_code_at(st4_stream* stream, st4_io* io) {
  if (!stream || !io || !io->read || !io->write || stream->used) return ST4_ERROR_ARGUMENT;
  stream->used = true;
  return st4::codeAt(*stream, *io);
}

}  // extern "C"
