"""The order-4 sort transform (ST4) of libst4.

encode() and decode() write and read the exact streams of the torvane and
mellick programs, on any contiguous buffer (bytes, bytearray, memoryview,
mmap, a numpy uint8 array). StreamEncoder and StreamDecoder do the same on
input given in pieces, open() on files, and Encoder and Decoder transform
single blocks. Every transform releases the GIL, so Python threads working
on different objects run in parallel; an object used by two threads at once
serves them one after the other.
"""

import builtins
import io
import os

from ._st4 import (
    BLOCK_SIZE,
    FLUSH_BLOCK,
    FLUSH_FINISH,
    MAX_THREADS,
    MIN_BLOCK,
    TAIL_SIZE,
    DamagedError,
    Decoder,
    Encoder,
    Error,
    NotCyclicError,
    StreamDecoder,
    StreamEncoder,
    __version__,
    decode,
    encode,
    library_version,
)

__all__ = [
    "BLOCK_SIZE",
    "FLUSH_BLOCK",
    "FLUSH_FINISH",
    "MAX_THREADS",
    "MIN_BLOCK",
    "TAIL_SIZE",
    "DamagedError",
    "Decoder",
    "Encoder",
    "Error",
    "NotCyclicError",
    "St4File",
    "StreamDecoder",
    "StreamEncoder",
    "decode",
    "encode",
    "library_version",
    "open",
]

# Pieces read from the underlying file and written to it at once: a quarter
# of a block, so that a block's transform is not waiting on many small calls.
_PIECE = BLOCK_SIZE // 4


class _Reader(io.RawIOBase):
    """The raw side of a file being read, as _compression.DecompressReader is
    for gzip, bz2 and lzma: restores the stream of fp into the buffers of
    readinto, and seeks by restoring (backward: from the beginning again).

    A damaged or not cyclic stream ends it early, at the end of every byte
    restored before the damage: reads there find nothing, and .error holds
    the exception, which the file raises where a read would have found the
    end. Nothing is raised from readinto itself, since io.BufferedReader
    drops the bytes it has gathered for a call when the raw read raises.
    """

    def __init__(self, fp, decoder, threads, name):
        self._fp = fp
        self._threads = threads
        self._name = name
        self._size = -1  # the restored length, once known
        self._begin(decoder)

    def _begin(self, decoder):
        self._decoder = decoder
        self._pending = memoryview(b"")  # restored, not yet handed out
        self._pos = 0
        self._ended = False  # nothing more comes from the decoder
        self.error = None

    def readable(self):
        return True

    def seekable(self):
        return self._fp.seekable()

    # Restores more into _pending; False once nothing more comes.
    def _more(self):
        while not self._ended:
            piece = self._fp.read(_PIECE)
            try:
                if piece:
                    out = self._decoder.decode(piece)
                else:
                    self._ended = True
                    out = self._decoder.flush()
            except DamagedError as error:
                self._ended = True
                self.error = error
                out = error.data
            if out:
                self._pending = memoryview(out)
                return True
        if self.error is None:
            self._size = self._pos
        return False

    def readinto(self, b):
        if not self._pending and not self._more():
            return 0
        with memoryview(b) as view, view.cast("B") as target:
            n = min(len(target), len(self._pending))
            target[:n] = self._pending[:n]
        self._pending = self._pending[n:]
        self._pos += n
        return n

    def readall(self):
        chunks = []
        while self._pending or self._more():
            chunks.append(self._pending)
            self._pos += len(self._pending)
            self._pending = memoryview(b"")
        return b"".join(chunks)

    def failure(self, data=b""):
        """The stream's error, naming the file; data: the restored bytes
        that the call raising it gathered and does not return."""
        error = self.error
        named = type(error)(f"{self._name}: {error}")
        named.restored = error.restored
        named.data = data
        return named

    def tell(self):
        return self._pos

    def seek(self, offset, whence=io.SEEK_SET):
        if whence == io.SEEK_CUR:
            offset += self._pos
        elif whence == io.SEEK_END:
            if self._size < 0:
                self._skip(float("inf"))
            offset += self._size
        elif whence != io.SEEK_SET:
            raise ValueError(f"invalid whence ({whence}, should be 0, 1 or 2)")
        if offset < self._pos:
            self._fp.seek(0)
            self._begin(StreamDecoder(self._threads))
        self._skip(offset)
        return self._pos

    # Reads on to offset, or to the end; the stream's error where damage
    # comes first.
    def _skip(self, offset):
        while self._pos < offset and (self._pending or self._more()):
            n = min(len(self._pending), offset - self._pos)
            self._pending = self._pending[n:]
            self._pos += n
        if self._pos < offset and self.error is not None:
            raise self.failure()

    def close(self):
        self._decoder = None
        self._pending = memoryview(b"")
        super().close()


class _Writer(io.RawIOBase):
    """The raw side of a file being written: writes the stream of what it is
    given to fp. flush() writes every whole block so far, close() the rest."""

    def __init__(self, fp, encoder):
        self._fp = fp
        self._encoder = encoder
        self._pos = 0
        self._finished = False

    def writable(self):
        return True

    def write(self, b):
        with memoryview(b) as view:
            out = self._encoder.encode(view)
            n = view.nbytes
        if out:
            self._fp.write(out)
        self._pos += n
        return n

    def tell(self):
        return self._pos

    def flush(self):
        if not self.closed and not self._finished:
            self._fp.write(self._encoder.flush(FLUSH_BLOCK))
            self._fp.flush()

    def close(self):
        if self.closed:
            return
        try:
            self._finished = True
            self._fp.write(self._encoder.flush())
            self._fp.flush()
        finally:
            super().close()


_READ = ("r", "rb")
_WRITE = ("w", "wb", "x", "xb")


class St4File(io.BufferedIOBase):
    """A file of the ST4 stream: reading restores its input, writing writes
    the stream of what is written. The shape of gzip.GzipFile and
    lzma.LZMAFile: a raw reader or writer under io.BufferedReader or
    io.BufferedWriter.

    file is a file name (str, bytes, os.PathLike) or a binary file object;
    mode is "rb" (also "r"), "wb" ("w") or "xb" ("x"). A file object is
    left open by close(). Writing, close() writes the rest of the stream;
    flush() writes out every whole 2 MiB block written so far, which does
    not change the stream. tell() counts bytes of the input; reading,
    seek() moves forward by restoring, and backward by restoring again from
    the beginning of the file.

    A damaged stream, or one that comes back not cyclic, raises
    DamagedError or NotCyclicError, whose message names the file, after
    every byte restored before the damage: read(n), read1, readinto, readline
    and iteration return those bytes first and raise where they would have
    found the end, and again at every later read there; read() and
    readlines(), which read to the end, raise with those bytes in .data.
    .restored is the length restored before the damage, from the beginning
    of the stream.
    """

    def __init__(self, file, mode="rb", *, threads=1, checked=False):
        self._buffer = None
        self._reader = None
        if mode in _READ:
            if checked:
                raise ValueError("checked is for writing: reading takes both forms")
            coder = StreamDecoder(threads)
        elif mode in _WRITE:
            coder = StreamEncoder(threads, checked)
        elif isinstance(mode, str) and mode.startswith("a"):
            raise ValueError(f"invalid mode: {mode!r}: a stream cannot be appended to, since "
                             "two streams one after the other are no stream")
        else:
            raise ValueError(f"invalid mode: {mode!r}")
        reading = mode in _READ
        if isinstance(file, (str, bytes, os.PathLike)):
            self._fp = builtins.open(file, mode[0] + "b")
            self._owns = True
        elif hasattr(file, "read" if reading else "write"):
            self._fp = file
            self._owns = False
        else:
            raise TypeError("file must be a file name or a file object")
        self._mode = "rb" if reading else "wb"
        if reading:
            name = getattr(self._fp, "name", None)
            if not isinstance(name, (str, bytes)):
                name = repr(self._fp)
            self._reader = _Reader(self._fp, coder, threads, os.fsdecode(name))
            self._buffer = io.BufferedReader(self._reader)
        else:
            self._buffer = io.BufferedWriter(_Writer(self._fp, coder), _PIECE)

    @property
    def closed(self):
        return self._buffer is None

    @property
    def mode(self):
        return self._mode

    @property
    def name(self):
        self._checkClosed()
        return self._fp.name

    def fileno(self):
        self._checkClosed()
        return self._fp.fileno()

    def readable(self):
        self._checkClosed()
        return self._reader is not None

    def writable(self):
        self._checkClosed()
        return self._reader is None

    def seekable(self):
        return self.readable() and self._buffer.seekable()

    def _refuse(self, reading):
        self._checkClosed()
        raise io.UnsupportedOperation("not readable" if reading else "not writable")

    def read(self, size=-1):
        """Up to size restored bytes; with size negative or None, all the rest."""
        reader = self._reader
        if reader is None:
            self._refuse(True)
        data = self._buffer.read(size)
        if reader.error is not None and (size is None or size < 0 or (not data and size)):
            raise reader.failure(data)
        return data

    def read1(self, size=-1):
        """Up to size restored bytes, with at most one read of the file."""
        reader = self._reader
        if reader is None:
            self._refuse(True)
        data = self._buffer.read1(size)
        if not data and size and reader.error is not None:
            raise reader.failure()
        return data

    def readinto(self, b):
        """Restores into the buffer b; the count of bytes it holds."""
        return self._into(b, self._buffer.readinto if self._reader else None)

    def readinto1(self, b):
        """Restores into the buffer b with at most one read of the file."""
        return self._into(b, self._buffer.readinto1 if self._reader else None)

    def _into(self, b, call):
        if call is None:
            self._refuse(True)
        n = call(b)
        if not n and self._reader.error is not None and memoryview(b).nbytes:
            raise self._reader.failure()
        return n

    def peek(self, size=0):
        """Restored bytes ahead, without moving: at least one, unless at the end."""
        reader = self._reader
        if reader is None:
            self._refuse(True)
        data = self._buffer.peek(size)
        if not data and reader.error is not None:
            raise reader.failure()
        return data

    def readline(self, size=-1):
        """The next line, with its b"\\n"; at most size bytes of it."""
        reader = self._reader
        if reader is None:
            self._refuse(True)
        line = self._buffer.readline(size)
        if not line and size and reader.error is not None:
            raise reader.failure()
        return line

    # Iteration, the common way through lines, skips readline's checks until
    # the end, where readline raises for damage or a file closed or written.
    def __next__(self):
        if self._reader is not None:
            line = self._buffer.readline()
            if line:
                return line
        line = self.readline()
        if not line:
            raise StopIteration
        return line

    def readlines(self, hint=-1):
        """The lines left, or those up to the first that reaches hint bytes."""
        reader = self._reader
        if reader is None:
            self._refuse(True)
        lines = self._buffer.readlines(hint)
        if reader.error is not None and (hint is None or hint <= 0 or
                                         sum(map(len, lines)) < hint):
            raise reader.failure(b"".join(lines))
        return lines

    def write(self, data):
        """Writes the stream of data (any contiguous buffer); its length."""
        if self._reader is not None or self._buffer is None:
            self._refuse(False)
        return self._buffer.write(data)

    def flush(self):
        """Writing: writes out the stream of every whole 2 MiB block so far."""
        self._checkClosed()
        if self._reader is None:
            self._buffer.flush()

    def tell(self):
        """The position in the input: bytes restored or written so far."""
        self._checkClosed()
        return self._buffer.tell()

    def seek(self, offset, whence=io.SEEK_SET):
        """Reading: moves to offset (forward by restoring, backward by restoring
        again from the beginning; SEEK_END restores to the end first)."""
        if not self.seekable():
            raise io.UnsupportedOperation("seek: the file is not open for reading, or its "
                                          "file object cannot seek")
        return self._buffer.seek(offset, whence)

    def close(self):
        """Writing: writes the rest of the stream. Closes the file if opened by name."""
        if self._buffer is None:
            return
        try:
            self._buffer.close()
        finally:
            try:
                if self._owns:
                    self._fp.close()
            finally:
                self._buffer = self._reader = None


def open(file, mode="rb", *, threads=1, checked=False, encoding=None, errors=None,
         newline=None):
    """Opens an ST4 stream file in binary ("rb", "wb", "xb", or "r", "w",
    "x") or text ("rt", "wt", "xt") mode, as gzip.open and lzma.open do. In
    text mode the file is wrapped in io.TextIOWrapper with encoding, errors
    and newline. Writing, checked=True writes the checked form, as torvane -C
    does; reading takes both forms. Appending ("a") is refused: two plain
    streams one after the other are no stream."""
    if "t" in mode:
        if "b" in mode:
            raise ValueError(f"invalid mode: {mode!r}")
        binary = St4File(file, mode.replace("t", ""), threads=threads, checked=checked)
        return io.TextIOWrapper(binary, encoding, errors, newline)
    if encoding is not None or errors is not None or newline is not None:
        raise ValueError("encoding, errors and newline are for text mode only")
    return St4File(file, mode, threads=threads, checked=checked)
