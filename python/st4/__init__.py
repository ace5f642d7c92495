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

# Pieces read from the underlying file: half a block, as the programs read.
_PIECE = BLOCK_SIZE // 4


class St4File(io.BufferedIOBase):
    """A file of the ST4 stream: reading restores its input, writing writes
    the stream of what is written.

    file is a file name (str, bytes, os.PathLike) or a binary file object;
    mode is "rb" (also "r"), "wb" ("w") or "xb" ("x"). A file object is
    left open by close(). Writing, close() writes the rest of the stream;
    flush() writes out every whole 2 MiB block written so far, which does
    not change the stream. Reading a damaged stream raises DamagedError.
    """

    def __init__(self, file, mode="rb", *, threads=1):
        self._fp = None
        self._finished = False
        if mode in ("r", "rb"):
            self._coder = StreamDecoder(threads)
            self._buffer = bytearray()
        elif mode in ("w", "wb", "x", "xb"):
            self._coder = StreamEncoder(threads)
        else:
            raise ValueError(f"invalid mode: {mode!r}")
        self._reading = mode[0] == "r"
        if isinstance(file, (str, bytes, os.PathLike)):
            self._fp = builtins.open(file, mode[0] + "b")
            self._owns = True
        elif hasattr(file, "read" if self._reading else "write"):
            self._fp = file
            self._owns = False
        else:
            raise TypeError("file must be a file name or a file object")

    def readable(self):
        self._checkClosed()
        return self._reading

    def writable(self):
        self._checkClosed()
        return not self._reading

    def seekable(self):
        return False

    def fileno(self):
        return self._fp.fileno()

    def _check(self, reading):
        self._checkClosed()
        if reading != self._reading:
            raise io.UnsupportedOperation("not readable" if reading else "not writable")

    # Restores one more piece into the buffer; False once the stream is out.
    def _fill(self):
        if self._coder.eof:
            return False
        piece = self._fp.read(_PIECE)
        self._buffer += self._coder.decode(piece) if piece else self._coder.finish()
        return True

    def _take(self, size):
        if size is None or size < 0 or size > len(self._buffer):
            size = len(self._buffer)
        data = bytes(self._buffer[:size])
        del self._buffer[:size]
        return data

    def read(self, size=-1):
        self._check(True)
        while (size is None or size < 0 or len(self._buffer) < size) and self._fill():
            pass
        return self._take(size)

    def read1(self, size=-1):
        self._check(True)
        while not self._buffer and self._fill():
            pass
        return self._take(size)

    def peek(self, size=0):
        self._check(True)
        while not self._buffer and self._fill():
            pass
        return bytes(self._buffer)

    def write(self, data):
        self._check(False)
        with memoryview(data) as view:
            self._fp.write(self._coder.encode(view))
            return view.nbytes

    def flush(self):
        if not self.closed and not self._reading and not self._finished:
            self._fp.write(self._coder.flush())
            self._fp.flush()

    def close(self):
        if self.closed or self._fp is None:
            return
        try:
            if not self._reading:
                self._finished = True
                self._fp.write(self._coder.finish())
                self._fp.flush()
        finally:
            try:
                if self._owns:
                    self._fp.close()
            finally:
                super().close()


def open(file, mode="rb", *, threads=1, encoding=None, errors=None, newline=None):
    """Opens an ST4 stream file in binary ("rb", "wb", "xb") or text ("rt",
    "wt", "xt") mode, as gzip.open and lzma.open do. In text mode the file
    is wrapped in io.TextIOWrapper with encoding, errors and newline."""
    if "t" in mode:
        if "b" in mode:
            raise ValueError(f"invalid mode: {mode!r}")
        binary = St4File(file, mode.replace("t", ""), threads=threads)
        return io.TextIOWrapper(binary, encoding, errors, newline)
    if encoding is not None or errors is not None or newline is not None:
        raise ValueError("encoding, errors and newline are for text mode only")
    return St4File(file, mode, threads=threads)
