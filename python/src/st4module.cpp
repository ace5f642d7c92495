// st4._st4: the library's calls on Python buffers. Every transform runs with
// the GIL released, on a buffer view held across the call; each object's
// context is guarded by a lock of its own, since a context may be used by one
// thread at a time.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <pythread.h>

#include <cstdint>
#include <cstring>

#include "st4.h"

namespace {

// Set once by PyInit__st4 and kept for the life of the process, so raise can use them without
// looking them up in the module. As the third derives from the second, an except clause for
// DamagedError catches both.
PyObject* errorType;      // st4.Error
PyObject* damagedType;    // st4.DamagedError(Error)
PyObject* notCyclicType;  // st4.NotCyclicError(DamagedError)

// A buffer view that releases itself on every path.
struct View {
  // Py_buffer starts zeroed, but held alone decides whether there is something to release.
  Py_buffer view{};
  bool held = false;
  // Needs the GIL. Each function declares its View outside the stretch that runs without the GIL,
  // so the release comes after the GIL is back, on error returns too.
  ~View() {
    if (held) PyBuffer_Release(&view);
  }
  const std::uint8_t* data() const { return static_cast<const std::uint8_t*>(view.buf); }
  std::size_t size() const { return static_cast<std::size_t>(view.len); }
};

// Takes a contiguous view of obj. A type without the buffer protocol is a
// TypeError; a non-contiguous buffer keeps the error its exporter raises.
bool getView(PyObject* obj, View& v) {
  if (!PyObject_CheckBuffer(obj)) {
    PyErr_Format(PyExc_TypeError, "a bytes-like object is required, not '%.100s'",
                 Py_TYPE(obj)->tp_name);
    return false;
  }
  // PyBUF_SIMPLE asks for plain contiguous bytes, which is why data() and size() can treat the
  // view as one array. A failed request leaves nothing to release, so held is set only after
  // success.
  if (PyObject_GetBuffer(obj, &v.view, PyBUF_SIMPLE) != 0) return false;
  v.held = true;
  return true;
}

// A bytes object of n bytes to write into before anyone sees it.
struct Output {
  PyObject* bytes = nullptr;
  ~Output() { Py_XDECREF(bytes); }
  bool make(std::size_t n) {
    // A larger n would turn negative in the cast to Py_ssize_t below.
    if (n > static_cast<std::size_t>(PY_SSIZE_T_MAX)) {
      PyErr_NoMemory();
      return false;
    }
    // With a null source the bytes are left uninitialised. Callers must therefore cut the object
    // to the length really written before Python code gets it.
    bytes = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(n));
    return bytes != nullptr;
  }
  std::uint8_t* data() { return reinterpret_cast<std::uint8_t*>(PyBytes_AS_STRING(bytes)); }
  // May move the object, so a pointer taken from data() before the call is stale after it. On
  // failure Python sets bytes to null with MemoryError raised, and the destructor then has nothing
  // to drop.
  bool resize(std::size_t n) { return _PyBytes_Resize(&bytes, static_cast<Py_ssize_t>(n)) == 0; }
  // Hands the reference to the caller; with bytes null the destructor drops nothing.
  PyObject* release() {
    PyObject* b = bytes;
    bytes = nullptr;
    return b;
  }
};

// Whether a decoding result says the stream is damaged: in either form, a
// block that breaks the framing, a checksum that does not match, a stream
// cut short, a first byte of neither form, bytes after the end.
bool isDamage(int code) {
  // ST4_NOT_CYCLIC is left out on purpose: callers test for it separately, because it raises a
  // type of its own.
  return code == ST4_ERROR_DAMAGED || code == ST4_ERROR_CHECKSUM ||
         code == ST4_ERROR_TRUNCATED || code == ST4_ERROR_FORMAT || code == ST4_ERROR_TRAILING;
}

// Raises the exception for a library result. restored is the length of what
// was restored before the damage and data those bytes (null: none kept).
PyObject* raise(int code, std::size_t restored = 0, PyObject* data = nullptr) {
  // Returns null on every path, with a Python exception set, so callers can write return
  // raise(...). Memory and argument errors become Python's own MemoryError and ValueError, other
  // codes that are neither damage nor not cyclic a plain st4.Error. Only the last two kinds carry
  // restored and data.
  if (code == ST4_ERROR_MEMORY) return PyErr_NoMemory();
  if (code == ST4_ERROR_ARGUMENT) {
    PyErr_SetString(PyExc_ValueError, st4_strerror(code));
    return nullptr;
  }
  if (!isDamage(code) && code != ST4_NOT_CYCLIC) {
    PyErr_SetString(errorType, st4_strerror(code));
    return nullptr;
  }
  const bool damaged = code != ST4_NOT_CYCLIC;
  PyObject* type = damaged ? damagedType : notCyclicType;
  PyObject* message =
      damaged ? PyUnicode_FromFormat("%s: %zu bytes restored before the damage",
                                     st4_strerror(code), restored)
              : PyUnicode_FromFormat("contexts not cyclic: %zu bytes restored from damaged data",
                                     restored);
  if (!message) return nullptr;
  // The exception is built as an object first, since its attributes must be set before it is
  // raised.
  PyObject* error = PyObject_CallOneArg(type, message);
  Py_DECREF(message);
  if (!error) return nullptr;
  PyObject* count = PyLong_FromSize_t(restored);
  // data is borrowed from the caller's Output. Taking a reference here gives both branches one to
  // own, so the cleanup below is the same for each.
  PyObject* bytes = data ? Py_NewRef(data) : PyBytes_FromStringAndSize(nullptr, 0);
  // If a step fails, the exception it set is the one that reaches the caller, and the damage error
  // is not raised over it.
  if (count && bytes && PyObject_SetAttrString(error, "restored", count) == 0 &&
      PyObject_SetAttrString(error, "data", bytes) == 0)
    PyErr_SetObject(type, error);
  Py_XDECREF(count);
  Py_XDECREF(bytes);
  Py_DECREF(error);
  return nullptr;
}

// Sets its own exception, so callers can chain it after the argument parsing with || and return
// null for either failure. It relies on that order: threads is looked at only once parsing has
// succeeded.
bool parseThreads(int threads) {
  if (threads >= 0) return true;
  PyErr_SetString(PyExc_ValueError, "threads must be 0 (automatic) or more");
  return false;
}

// Holds an object's lock; a thread that must wait lets others run.
struct Hold {
  PyThread_type_lock lock;
  explicit Hold(PyThread_type_lock l) : lock(l) {
    // Tries without waiting first, so an uncontended lock costs no GIL switch. Waiting with the
    // GIL held would deadlock: the holder gives up the GIL during its transform and must get it
    // back before it can release this lock.
    if (!PyThread_acquire_lock(lock, NOWAIT_LOCK)) {
      Py_BEGIN_ALLOW_THREADS
      PyThread_acquire_lock(lock, WAIT_LOCK);
      Py_END_ALLOW_THREADS
    }
  }
  ~Hold() { PyThread_release_lock(lock); }
};

// One-shot encoding: allocate the largest size the stream can need, encode into it without the
// GIL, then shrink the bytes object to what was written.
PyObject* encode(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"data", "threads", "checked", nullptr};
  PyObject* obj;
  int threads = 1, checked = 0;
  // The p format turns any truth value into 0 or 1. obj is a borrowed reference, kept alive by
  // args for the length of the call.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|ip:encode", const_cast<char**>(keywords),
                                   &obj, &threads, &checked) ||
      !parseThreads(threads))
    return nullptr;
  View src;
  if (!getView(obj, src)) return nullptr;
  const unsigned flags = checked ? ST4_FLAG_CHECKED : 0;
  const std::size_t bound = st4_encode2_bound(src.size(), flags);
  // A bound of 0 for input that is not empty gives no usable size, so it is reported as
  // MemoryError instead of encoding into an empty buffer.
  if (src.size() > 0 && bound == 0) return PyErr_NoMemory();
  Output dst;
  if (!dst.make(bound)) return nullptr;
  std::size_t written = 0;
  int result;
  // The macro pair opens and closes a brace block, so result has to be declared before it. No
  // Python call may stand between the two; the raw pointers stay valid because src holds its view
  // and dst is not yet visible to other threads.
  Py_BEGIN_ALLOW_THREADS
  result = st4_encode2(src.data(), src.size(), dst.data(), bound, &written, threads, flags);
  Py_END_ALLOW_THREADS
  if (result != ST4_OK) return raise(result);
  if (!dst.resize(written)) return nullptr;
  return dst.release();
}

// Works like encode, except that a damaged stream still yields something: the bytes written before
// the damage travel on the exception.
PyObject* decode(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"stream", "threads", nullptr};
  PyObject* obj;
  int threads = 1;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|i:decode", const_cast<char**>(keywords),
                                   &obj, &threads) ||
      !parseThreads(threads))
    return nullptr;
  View src;
  if (!getView(obj, src)) return nullptr;
  const std::size_t bound = st4_decode_bound(src.size());
  Output dst;
  if (!dst.make(bound)) return nullptr;
  std::size_t written = 0;
  int result;
  Py_BEGIN_ALLOW_THREADS
  result = st4_decode(src.data(), src.size(), dst.data(), bound, &written, threads);
  Py_END_ALLOW_THREADS
  if (isDamage(result) || result == ST4_NOT_CYCLIC) {
    // Cut before raising, so that the exception's data holds exactly the restored bytes and none
    // of the uninitialised rest.
    if (!dst.resize(written)) return nullptr;
    // raise takes its own reference to dst.bytes, so the destructor of dst can drop this one as
    // usual.
    return raise(result, written, dst.bytes);
  }
  if (result != ST4_OK) return raise(result);
  if (!dst.resize(written)) return nullptr;
  return dst.release();
}

PyObject* libraryVersion(PyObject*, PyObject*) { return PyUnicode_FromString(st4_version_string()); }

// ---- Streams in pieces ----

struct Stream {
  // Serves encoder and decoder objects alike; which way it works is fixed by the st4_stream
  // created in newStream. tp_alloc zeroes the memory, so a new object starts with null pointers,
  // ended false and restored 0.
  PyObject_HEAD
  st4_stream* stream;
  PyThread_type_lock lock;
  bool ended;              // the stream was ended: it is out, or ended not cyclic
  std::uint64_t restored;  // decoding: bytes handed back so far
};

// Filled in by addType when the module is set up. newStream compares against it to tell the two
// types apart; comparing identity is enough because neither type has the flag that allows
// subclasses.
PyObject* decoderStreamType;

PyObject* newStream(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // Decoders read both forms: checked is the encoder's alone.
  const bool decoder = reinterpret_cast<PyObject*>(type) == decoderStreamType;
  // A separate list for the decoder makes checked an unknown keyword there, so Python raises
  // TypeError. Its format also has one item less, and the extra &checked argument is never read.
  static const char* encoderKeywords[] = {"threads", "checked", nullptr};
  static const char* decoderKeywords[] = {"threads", nullptr};
  int threads = 1, checked = 0;
  if (!PyArg_ParseTupleAndKeywords(
          args, kwargs, decoder ? "|i" : "|ip",
          const_cast<char**>(decoder ? decoderKeywords : encoderKeywords), &threads, &checked) ||
      !parseThreads(threads))
    return nullptr;
  auto* self = reinterpret_cast<Stream*>(type->tp_alloc(type, 0));
  if (!self) return nullptr;
  self->lock = PyThread_allocate_lock();
  self->stream = decoder ? st4_decode_stream_create(threads) : st4_encode_stream_create(threads);
  // Either one may be null here. Dropping the object runs freeStream, which skips whichever was
  // not made, so the other is not leaked.
  if (!self->lock || !self->stream) {
    Py_DECREF(self);
    return PyErr_NoMemory();
  }
  // checked can be nonzero for an encoder only, as the decoder's format leaves it at 0.
  if (checked) st4_stream_set_parameter(self->stream, ST4_PARAMETER_CHECKED, 1);
  return reinterpret_cast<PyObject*>(self);
}

// Runs when the last reference is gone, so no method call can still be using the stream and the
// lock need not be taken.
void freeStream(PyObject* obj) {
  auto* self = reinterpret_cast<Stream*>(obj);
  PyTypeObject* type = Py_TYPE(obj);
  // Freeing joins the workers, which may be in the middle of a block.
  if (self->stream) {
    // The GIL is given up so that other Python threads keep running during the join.
    Py_BEGIN_ALLOW_THREADS
    st4_stream_free(self->stream);
    Py_END_ALLOW_THREADS
  }
  if (self->lock) PyThread_free_lock(self->lock);
  type->tp_free(obj);
  // An instance of a type made from a spec owns a reference to that type. It is dropped last,
  // through the pointer read at the top, since obj no longer exists after tp_free.
  Py_DECREF(type);
}

// Codes one piece in mode and returns the output it makes ready. ST4_RUN
// stops once the input is taken and a call hands back nothing more; the
// other modes run to their end.
PyObject* code(Stream* self, PyObject* obj, int mode) {
  // obj is null for flush and finish, which leaves src empty. src is declared before the lock is
  // taken, so the lock is released before the view.
  View src;
  if (obj && !getView(obj, src)) return nullptr;
  Hold held(self->lock);
  // Tested under the lock, because another thread may have ended the stream while this one waited.
  if (self->ended) {
    PyErr_SetString(PyExc_ValueError, "the stream was already finished");
    return nullptr;
  }
  // Room for a piece's own output and the header and tail of each block;
  // more when blocks done earlier come out with it.
  std::size_t room = src.size() + src.size() / ST4_BLOCK_SIZE * ST4_TAIL_SIZE + 64;
  Output dst;
  // With 2 MiB blocks and 4-byte tails, a piece of 5 MiB gets 5242880 + 2 * 4 + 64 = 5242952
  // bytes. A flush, having no input, starts with 64.
  if (!dst.make(room)) return nullptr;
  st4_in_buffer in = {src.data(), src.size(), 0};
  st4_out_buffer out = {dst.data(), room, 0};
  int result;
  for (;;) {
    // Lets the ST4_RUN test below see whether the call produced anything.
    const std::size_t before = out.pos;
    Py_BEGIN_ALLOW_THREADS
    result = st4_stream_code(self->stream, &out, &in, mode);
    Py_END_ALLOW_THREADS
    if (result != ST4_OK) break;
    // Tested before the stop condition: a full buffer can mean that more output is waiting, even
    // when all input was taken.
    if (out.pos == out.size) {
      // Grows by at least a block, and doubles once past a block's size, so long output needs few
      // copies. A flush goes from 64 to 64 + 2097152 + 64 = 2097280 bytes, then to 4194560.
      room = out.size + (out.size > ST4_BLOCK_SIZE ? out.size : ST4_BLOCK_SIZE + 64);
      if (!dst.resize(room)) return nullptr;
      // The resize may have moved the bytes, so the library needs the new address; out.pos still
      // counts from the start and stays right.
      out.dst = dst.data();
      out.size = room;
    } else if (mode == ST4_RUN && in.pos == in.size && out.pos == before) {
      // The way out for ST4_RUN when nothing failed. ST4_FLUSH and ST4_END do not come here: they
      // loop until the library returns something other than ST4_OK.
      break;
    }
  }
  if (!dst.resize(out.pos)) return nullptr;
  // Added before a possible raise, so that restored counts the whole stream while data holds this
  // call's bytes only. If earlier calls returned 4194304 bytes and this one restores 2097152
  // before the damage, restored is 6291456 and data has 2097152 bytes.
  self->restored += out.pos;
  if (result < 0 || result == ST4_NOT_CYCLIC) {
    // A stream that came back not cyclic has run to its end, so later calls get ValueError. Other
    // failures leave ended unset, and a later call goes to the library again.
    if (result == ST4_NOT_CYCLIC) self->ended = true;
    return raise(result, self->restored, dst.bytes);
  }
  if (mode == ST4_END) self->ended = true;
  return dst.release();
}

PyObject* streamPiece(PyObject* self, PyObject* data) {
  return code(reinterpret_cast<Stream*>(self), data, ST4_RUN);
}

// flush(mode): ST4_END unless told otherwise, as zlib's flush() ends its
// stream, so that encode(data) + flush() is the whole stream.
PyObject* streamFlush(PyObject* self, PyObject* args) {
  // Stays at ST4_END when no argument is given, because parsing leaves optional values untouched.
  int mode = ST4_END;
  if (!PyArg_ParseTuple(args, "|i:flush", &mode)) return nullptr;
  // ST4_RUN is refused too: it is the mode for pieces of input, and a flush has none.
  if (mode != ST4_FLUSH && mode != ST4_END) {
    PyErr_SetString(PyExc_ValueError, "mode must be st4.FLUSH_FINISH or st4.FLUSH_BLOCK");
    return nullptr;
  }
  return code(reinterpret_cast<Stream*>(self), nullptr, mode);
}

PyObject* streamFinish(PyObject* self, PyObject*) {
  return code(reinterpret_cast<Stream*>(self), nullptr, ST4_END);
}

// Takes no lock: ended is written with the GIL held, as here, so the getter need not wait for a
// piece being decoded in another thread. It is also true after a not cyclic ending.
PyObject* streamEof(PyObject* self, void*) {
  return PyBool_FromLong(reinterpret_cast<Stream*>(self)->ended);
}

// Python takes the part of each text before the -- line as the signature shown by help() and
// inspect, so that layout must be kept.
PyMethodDef encoderStreamMethods[] = {
    {"encode", streamPiece, METH_O,
     "encode($self, data, /)\n--\n\nTakes the next piece of input and returns the part of the "
     "stream that is ready, possibly b''."},
    {"flush", streamFlush, METH_VARARGS,
     "flush($self, mode=st4.FLUSH_FINISH, /)\n--\n\nFLUSH_FINISH: ends the input and returns "
     "the rest of the stream; every later call raises ValueError. FLUSH_BLOCK: returns the "
     "stream of every whole 2 MiB block given so far, and the stream goes on (a block not yet "
     "whole stays; blocks are cut at 2 MiB however the input comes)."},
    {"finish", streamFinish, METH_NOARGS,
     "finish($self, /)\n--\n\nThe same as flush(): ends the input and returns the rest of the "
     "stream."},
    {nullptr, nullptr, 0, nullptr}};

// The same C functions as in the encoder's table; only the name decode and the texts differ.
PyMethodDef decoderStreamMethods[] = {
    {"decode", streamPiece, METH_O,
     "decode($self, data, /)\n--\n\nTakes the next piece of the stream and returns what is "
     "restored so far, possibly b''. Raises DamagedError once the stream is found damaged, "
     "after the blocks before the damage have been returned."},
    {"flush", streamFlush, METH_VARARGS,
     "flush($self, mode=st4.FLUSH_FINISH, /)\n--\n\nFLUSH_FINISH: ends the stream and returns "
     "the rest of what it restores; raises DamagedError for a stream cut short or damaged, "
     "NotCyclicError when a block came back not cyclic; every later call raises ValueError. "
     "FLUSH_BLOCK: returns every block whose stream was given in full so far, and the stream "
     "goes on."},
    {"finish", streamFinish, METH_NOARGS,
     "finish($self, /)\n--\n\nThe same as flush(): ends the stream and returns the rest of "
     "what it restores."},
    {nullptr, nullptr, 0, nullptr}};

// The null setter makes eof read-only.
PyGetSetDef decoderStreamGetters[] = {
    {"eof", streamEof, nullptr, "True once flush() has restored the whole stream.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyType_Slot encoderStreamSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(newStream)},
    {Py_tp_dealloc, reinterpret_cast<void*>(freeStream)},
    {Py_tp_methods, encoderStreamMethods},
    {Py_tp_doc,
     const_cast<char*>(
         "StreamEncoder(threads=1, checked=False)\n--\n\nWrites the stream of an input given "
         "in pieces, the same bytes as st4.encode() of the whole, however it is cut. threads: "
         "blocks transformed at once (0: from the CPUs and memory this process may use). "
         "checked: the checked form, as st4.encode(checked=True).")},
    {0, nullptr}};

PyType_Slot decoderStreamSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(newStream)},
    {Py_tp_dealloc, reinterpret_cast<void*>(freeStream)},
    {Py_tp_methods, decoderStreamMethods},
    {Py_tp_getset, decoderStreamGetters},
    {Py_tp_doc,
     const_cast<char*>(
         "StreamDecoder(threads=1)\n--\n\nRestores the input of a stream given in pieces, "
         "the same bytes as st4.decode() of the whole. threads as for StreamEncoder.")},
    {0, nullptr}};

PyType_Spec encoderStreamSpec = {"st4.StreamEncoder", sizeof(Stream), 0, Py_TPFLAGS_DEFAULT,
                                 encoderStreamSlots};
PyType_Spec decoderStreamSpec = {"st4.StreamDecoder", sizeof(Stream), 0, Py_TPFLAGS_DEFAULT,
                                 decoderStreamSlots};


// ---- Blocks ----

struct Block {
  // context has no type of its own. The template argument of newBlock and freeBlock and the method
  // tables decide what it is cast to, so the tables below must not mix the two kinds.
  PyObject_HEAD
  void* context;  // st4_encoder* or st4_decoder*
  PyThread_type_lock lock;
  // Set once in newBlock and not changed after, so it can be read without the lock.
  std::uint32_t capacity;
};

bool parseCapacity(PyObject* args, PyObject* kwargs, std::uint32_t& capacity) {
  static const char* keywords[] = {"capacity", nullptr};
  Py_ssize_t n;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "n", const_cast<char**>(keywords), &n))
    return false;
  // Checked as a signed number, so negative values are refused before the cast to 32 bits, and the
  // upper limit makes the cast exact.
  if (n < 1 || n > ST4_BLOCK_SIZE) {
    PyErr_Format(PyExc_ValueError, "capacity must be 1 to %d bytes", ST4_BLOCK_SIZE);
    return false;
  }
  capacity = static_cast<std::uint32_t>(n);
  return true;
}

template <bool decoder>
PyObject* newBlock(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  std::uint32_t capacity;
  if (!parseCapacity(args, kwargs, capacity)) return nullptr;
  auto* self = reinterpret_cast<Block*>(type->tp_alloc(type, 0));
  if (!self) return nullptr;
  self->capacity = capacity;
  self->lock = PyThread_allocate_lock();
  if (decoder) {
    self->context = st4_decoder_create(capacity);
  } else {
    self->context = st4_encoder_create(capacity);
  }
  // Checked together after both attempts; dropping the object lets freeBlock clean up what was
  // made.
  if (!self->lock || !self->context) {
    Py_DECREF(self);
    return PyErr_NoMemory();
  }
  return reinterpret_cast<PyObject*>(self);
}

template <bool decoder>
void freeBlock(PyObject* obj) {
  auto* self = reinterpret_cast<Block*>(obj);
  PyTypeObject* type = Py_TYPE(obj);
  if (decoder) {
    st4_decoder_free(static_cast<st4_decoder*>(self->context));
  } else {
    st4_encoder_free(static_cast<st4_encoder*>(self->context));
  }
  if (self->lock) PyThread_free_lock(self->lock);
  type->tp_free(obj);
  Py_DECREF(type);
}

// With a capacity of 1000, lengths 5 to 1000 pass, while 4 and 1001 raise ValueError. Passing also
// means the length fits the 32-bit n that the callers cast it to.
bool checkLength(const Block* self, std::size_t n) {
  if (n >= ST4_MIN_BLOCK && n <= self->capacity) return true;
  PyErr_Format(PyExc_ValueError, "a block must hold %d to %u bytes, not %zu", ST4_MIN_BLOCK,
               self->capacity, n);
  return false;
}

PyObject* encodeBlock(PyObject* obj, PyObject* arg) {
  auto* self = reinterpret_cast<Block*>(obj);
  View src;
  if (!getView(arg, src) || !checkLength(self, src.size())) return nullptr;
  Output payload, tail;
  if (!payload.make(src.size()) || !tail.make(ST4_TAIL_SIZE)) return nullptr;
  const auto n = static_cast<std::uint32_t>(src.size());
  // Taken only once the input is checked and the output allocated, so other threads wait no longer
  // than the transform needs. Being declared last, it is also released first.
  Hold held(self->lock);
  int result;
  Py_BEGIN_ALLOW_THREADS
  result = st4_encode_block(static_cast<st4_encoder*>(self->context), src.data(), payload.data(),
                            n, tail.data());
  Py_END_ALLOW_THREADS
  if (result != ST4_OK) return raise(result);
  // The N format takes over the reference it is given, so release() must let go of it; O would add
  // a second one and leak the bytes.
  return Py_BuildValue("(NN)", payload.release(), tail.release());
}

PyObject* decodeBlock(PyObject* obj, PyObject* args) {
  auto* self = reinterpret_cast<Block*>(obj);
  PyObject *payloadObj, *tailObj;
  if (!PyArg_ParseTuple(args, "OO:decode_block", &payloadObj, &tailObj)) return nullptr;
  View payload, tail;
  if (!getView(payloadObj, payload) || !getView(tailObj, tail) ||
      !checkLength(self, payload.size()))
    return nullptr;
  // st4_decode_block is told the payload's length but not the tail's, so the exact size has to be
  // settled here.
  if (tail.size() != ST4_TAIL_SIZE) {
    PyErr_Format(PyExc_ValueError, "a tail must hold %d bytes, not %zu", ST4_TAIL_SIZE,
                 tail.size());
    return nullptr;
  }
  Output dst;
  if (!dst.make(payload.size())) return nullptr;
  const auto n = static_cast<std::uint32_t>(payload.size());
  Hold held(self->lock);
  int result;
  Py_BEGIN_ALLOW_THREADS
  result = st4_decode_block(static_cast<st4_decoder*>(self->context), payload.data(),
                            tail.data(), dst.data(), n);
  Py_END_ALLOW_THREADS
  if (result == ST4_NOT_CYCLIC) return raise(result, n, dst.bytes);
  // No count or bytes are passed on, so a DamagedError from a single block has restored 0 and
  // empty data.
  if (result != ST4_OK) return raise(result);
  return dst.release();
}

PyObject* blockCapacity(PyObject* self, void*) {
  return PyLong_FromUnsignedLong(reinterpret_cast<Block*>(self)->capacity);
}

// Locks, unlike the capacity getter, because a decode in another thread may be changing the
// context. The read then waits until that block is done.
PyObject* decoderContexts(PyObject* obj, void*) {
  auto* self = reinterpret_cast<Block*>(obj);
  Hold held(self->lock);
  return PyLong_FromUnsignedLong(
      st4_decoder_contexts(static_cast<const st4_decoder*>(self->context)));
}

PyMethodDef encoderMethods[] = {
    {"encode_block", encodeBlock, METH_O,
     "encode_block($self, block, /)\n--\n\nTransforms a block of 5 to "
     "capacity bytes and returns (payload, tail): the block sorted by context, and its last "
     "four bytes."},
    {nullptr, nullptr, 0, nullptr}};

PyMethodDef decoderMethods[] = {
    {"decode_block", decodeBlock, METH_VARARGS,
     "decode_block($self, payload, tail, /)\n--\n\nRestores the block of a payload of 5 to "
     "capacity bytes and its 4-byte tail. Raises DamagedError when no block gives them, "
     "NotCyclicError (with the block as .data) when the contexts do not come back to the "
     "tail."},
    {nullptr, nullptr, 0, nullptr}};

PyGetSetDef encoderGetters[] = {
    {"capacity", blockCapacity, nullptr, "The longest block, in bytes.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

PyGetSetDef decoderGetters[] = {
    {"capacity", blockCapacity, nullptr, "The longest block, in bytes.", nullptr},
    {"contexts", decoderContexts, nullptr,
     "Distinct contexts of the last block decoded; 0 before any.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr}};

// The new and dealloc slots must have the same template argument, or a context would be freed as
// the other kind.
PyType_Slot encoderSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(newBlock<false>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(freeBlock<false>)},
    {Py_tp_methods, encoderMethods},
    {Py_tp_getset, encoderGetters},
    {Py_tp_doc, const_cast<char*>("Encoder(capacity)\n--\n\nThe forward transform of blocks of "
                                  "up to capacity bytes (at most BLOCK_SIZE), with its work "
                                  "memory allocated once.")},
    {0, nullptr}};

PyType_Slot decoderSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(newBlock<true>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(freeBlock<true>)},
    {Py_tp_methods, decoderMethods},
    {Py_tp_getset, decoderGetters},
    {Py_tp_doc, const_cast<char*>("Decoder(capacity)\n--\n\nThe inverse transform of blocks of "
                                  "up to capacity bytes (at most BLOCK_SIZE), with its work "
                                  "memory allocated once.")},
    {0, nullptr}};

PyType_Spec encoderSpec = {"st4.Encoder", sizeof(Block), 0, Py_TPFLAGS_DEFAULT, encoderSlots};
PyType_Spec decoderSpec = {"st4.Decoder", sizeof(Block), 0, Py_TPFLAGS_DEFAULT, decoderSlots};

// ---- The module ----

PyMethodDef functions[] = {
    {"encode", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(encode)),
     METH_VARARGS | METH_KEYWORDS,
     "encode($module, /, data, threads=1, checked=False)\n--\n\nThe stream of data (any contiguous "
     "buffer): the bytes torvane writes for it. threads: blocks transformed at once (0: from "
     "the CPUs and memory this process may use); the stream is the same for every count. "
     "checked: the checked form, as torvane -C writes it, with a checksum of each block and "
     "an end; decoding reads both forms."},
    {"decode", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(decode)),
     METH_VARARGS | METH_KEYWORDS,
     "decode($module, /, stream, threads=1)\n--\n\nThe input that a stream restores to, as "
     "mellick restores it. Raises DamagedError (with .restored, the length of the whole "
     "blocks before the damage) for a stream torvane cannot have written, and NotCyclicError "
     "when a block came back not cyclic."},
    {"library_version", libraryVersion, METH_NOARGS,
     "library_version($module, /)\n--\n\nThe version of the C library in this module."},
    {nullptr, nullptr, 0, nullptr}};

// The size of -1 tells Python that the module keeps its state in globals, here the exception types
// and decoderStreamType.
PyModuleDef moduleDef = {PyModuleDef_HEAD_INIT, "st4._st4",
                         "The C part of st4; import st4 instead.", -1, functions,
                         nullptr, nullptr, nullptr, nullptr};

// Adds the type that shape describes to the module; *type keeps a reference too.
bool addType(PyObject* module, const char* name, PyType_Spec* shape, PyObject** type = nullptr) {
  PyObject* t = PyType_FromSpec(shape);
  if (!t) return false;
  // The module takes a reference of its own, so the one in t is still owned here: it is passed to
  // *type or dropped, whether or not adding worked.
  const bool added = PyModule_AddObjectRef(module, name, t) == 0;
  if (type) {
    *type = t;
  } else {
    Py_DECREF(t);
  }
  return added;
}

bool addError(PyObject* module, const char* name, PyObject*& type, PyObject* base,
              const char* doc) {
  type = PyErr_NewExceptionWithDoc(name, doc, base, nullptr);
  // The exception keeps its dotted name, while the module attribute is the part after the last
  // dot: st4.DamagedError is added as DamagedError.
  return type && PyModule_AddObjectRef(module, strrchr(name, '.') + 1, type) == 0;
}

}  // namespace

PyMODINIT_FUNC PyInit__st4() {
  PyObject* module = PyModule_Create(&moduleDef);
  if (!module) return nullptr;
  // The order matters for the exceptions, as each serves as the base of the next. The chain stops
  // at the first failure and leaves that step's Python exception set.
  const bool made =
      addError(module, "st4.Error", errorType, nullptr, "An error of the st4 library.") &&
      addError(module, "st4.DamagedError", damagedType, errorType,
               "The stream or block is no stream torvane writes. .restored is the length of "
               "what was restored before the damage, .data those bytes.") &&
      addError(module, "st4.NotCyclicError", notCyclicType, damagedType,
               "A block's contexts did not come back to its tail: it was damaged. Every block "
               "was written; .data holds them and .restored their length.") &&
      addType(module, "StreamEncoder", &encoderStreamSpec) &&
      addType(module, "StreamDecoder", &decoderStreamSpec, &decoderStreamType) &&
      addType(module, "Encoder", &encoderSpec) && addType(module, "Decoder", &decoderSpec) &&
      PyModule_AddIntConstant(module, "BLOCK_SIZE", ST4_BLOCK_SIZE) == 0 &&
      PyModule_AddIntConstant(module, "TAIL_SIZE", ST4_TAIL_SIZE) == 0 &&
      PyModule_AddIntConstant(module, "MIN_BLOCK", ST4_MIN_BLOCK) == 0 &&
      PyModule_AddIntConstant(module, "MAX_THREADS", ST4_MAX_THREADS) == 0 &&
      PyModule_AddIntConstant(module, "FLUSH_BLOCK", ST4_FLUSH) == 0 &&
      PyModule_AddIntConstant(module, "FLUSH_FINISH", ST4_END) == 0 &&
      PyModule_AddStringConstant(module, "__version__", ST4_VERSION_STRING) == 0;
  if (!made) {
    // Frees the half-filled module; returning null makes the import fail with the exception
    // already set.
    Py_DECREF(module);
    return nullptr;
  }
  return module;
}
