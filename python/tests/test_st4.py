"""st4 against the programs, on every kind of buffer, in pieces, in files
and in blocks, and its exceptions."""

import array
import ast
import inspect
import io
import pathlib
import mmap
import os
import pydoc
import random
import resource
import shutil
import subprocess
import sys
import tarfile
import tempfile
import unittest

import st4
from support import (FULL, MELLICK, TORVANE, BytesCase, absent_context, inputs, make, needs_numpy, numpy, pieces,
                     run, torvane)


Case = BytesCase


# Three full blocks of different kinds and a sorted final block, with its stream.
THREE = make("text", FULL, 1) + make("random", FULL, 2) + make("runs", FULL, 3) + b"7 bytes"


class Streams(Case):
    def test_the_programs_streams(self):
        for name, data in inputs():
            with self.subTest(name):
                stream = torvane(data)
                for threads in (1, 0, 3):
                    self.assertSame(st4.encode(data, threads), stream, f"encode, {threads} threads")
                    self.assertSame(st4.decode(stream, threads=threads), data,
                                    f"decode, {threads} threads")
                restored, status = run(MELLICK, stream)
                self.assertEqual(status, 0)
                self.assertSame(restored, data, "mellick")

    def test_threads_must_be_a_count(self):
        for bad, error in [(-1, ValueError), (1.5, TypeError), ("2", TypeError),
                           (None, TypeError), (1 << 40, OverflowError)]:
            with self.subTest(threads=bad):
                for call in (st4.encode, st4.decode, st4.StreamEncoder, st4.StreamDecoder):
                    args = () if isinstance(call, type) else (b"",)
                    with self.assertRaises(error):
                        call(*args, threads=bad)


def torvane_checked(data):
    done = subprocess.run([TORVANE, "-C"], input=data, stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL)
    if done.returncode != 0:
        raise AssertionError(f"torvane -C ended with status {done.returncode}")
    return done.stdout


class Checked(Case):
    """The checked form: written when asked, by every way of writing a stream,
    as torvane -C writes it; read by every way of reading one."""

    def test_every_writer_gives_torvane_s_checked_stream(self):
        for size in (0, 3, 11, FULL, FULL + 5):
            data = make("text", size, size)
            with self.subTest(size=size):
                stream = torvane_checked(data)
                self.assertSame(st4.encode(data, checked=True), stream, "encode")
                self.assertSame(st4.encode(data, 3, True), stream, "encode, 3 threads")
                coder = st4.StreamEncoder(threads=2, checked=True)
                pieces = [coder.encode(data[at:at + 65521]) for at in range(0, size, 65521)]
                self.assertSame(b"".join(pieces) + coder.flush(), stream, "StreamEncoder")
                with tempfile.TemporaryDirectory() as work:
                    path = os.path.join(work, "x.st4c")
                    with st4.open(path, "wb", checked=True) as f:
                        f.write(data)
                    self.assertSame(pathlib.Path(path).read_bytes(), stream, "st4.open")
                    with st4.open(path) as f:
                        self.assertSame(f.read(), data, "st4.open, reading")
                self.assertSame(st4.decode(stream), data, "decode")
                self.assertSame(st4.decode(stream + stream), data + data, "two streams")
                decoder = st4.StreamDecoder()
                self.assertSame(decoder.decode(stream) + decoder.flush(), data, "StreamDecoder")
        self.assertNotEqual(st4.encode(b"abracadabra"), st4.encode(b"abracadabra", checked=True))

    def test_faults_are_damage_with_the_blocks_before(self):
        data = make("text", FULL + 100, 7)
        stream = st4.encode(data, checked=True)
        record = 4 + 4 + FULL + 8  # length, tail, payload, checksum
        checksum_of_second = 6 + record + 4 + 4 + 100
        flipped = bytearray(stream)
        flipped[checksum_of_second] ^= 1
        cases = [("checksum mismatch", bytes(flipped), FULL),
                 ("stream cut short", stream[:-5], FULL + 100),
                 ("stream cut short", stream[:6 + record + 50], FULL),
                 ("trailing garbage", stream + b"\x00", FULL + 100)]
        for message, bad, restored in cases:
            with self.subTest(message, length=len(bad)):
                with self.assertRaises(st4.DamagedError) as caught:
                    st4.decode(bad)
                self.assertTrue(str(caught.exception).startswith(message), str(caught.exception))
                self.assertEqual(caught.exception.restored, restored)
                self.assertSame(caught.exception.data, data[:restored], "what was restored")

    def test_checked_is_for_writing(self):
        with self.assertRaises(TypeError):
            st4.StreamDecoder(checked=True)
        with self.assertRaises(TypeError):
            st4.decode(b"", checked=True)
        with tempfile.TemporaryDirectory() as work:
            path = os.path.join(work, "x")
            pathlib.Path(path).write_bytes(b"")
            with self.assertRaises(ValueError):
                st4.open(path, "rb", checked=True)


class Buffers(Case):
    data = make("text", FULL + 5, 7)

    def views(self, data):
        """(name, buffer) for each kind of buffer that holds data."""
        yield "bytes", bytes(data)
        yield "bytearray", bytearray(data)
        yield "memoryview", memoryview(data)
        yield "memoryview slice", memoryview(b"<" + data + b">")[1:-1]
        yield "array", array.array("B", data)
        if numpy is not None:
            yield "numpy uint8", numpy.frombuffer(data, dtype=numpy.uint8).copy()
            yield "numpy slice", numpy.frombuffer(b"<" + data + b">", dtype=numpy.uint8)[1:-1]
        with tempfile.TemporaryFile() as f:
            f.write(data)
            f.flush()
            if data:
                with mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as m:
                    yield "mmap", m

    def test_round_trips_from_each_buffer(self):
        stream = st4.encode(self.data)
        self.assertSame(stream, torvane(self.data), "the stream of bytes")
        for name, view in self.views(self.data):
            with self.subTest(name):
                self.assertSame(st4.encode(view), stream, "encode")
                encoder = st4.StreamEncoder()
                self.assertSame(encoder.encode(view) + encoder.finish(), stream, "StreamEncoder")
        for name, view in self.views(stream):
            with self.subTest(name):
                self.assertSame(st4.decode(view), self.data, "decode")
                decoder = st4.StreamDecoder()
                self.assertSame(decoder.decode(view) + decoder.finish(), self.data,
                                "StreamDecoder")

    @needs_numpy
    def test_numpy_arrays(self):
        grid = numpy.frombuffer(self.data[:1000], dtype=numpy.uint8).reshape(10, 100)
        self.assertEqual(st4.decode(st4.encode(grid)), grid.tobytes())
        with self.assertRaises(ValueError):
            st4.encode(grid[:, ::2])
        with self.assertRaises(ValueError):
            st4.encode(grid.T)

    def test_objects_without_the_buffer_protocol(self):
        for bad in ["text", 5, [1, 2, 3], None, 1.5, object()]:
            with self.subTest(type(bad).__name__):
                for call in (st4.encode, st4.decode, st4.StreamEncoder().encode,
                             st4.StreamDecoder().decode, st4.Encoder(16).encode_block):
                    with self.assertRaises(TypeError):
                        call(bad)
                with self.assertRaises(TypeError):
                    st4.Decoder(16).decode_block(bad, b"abcd")
                with self.assertRaises(TypeError):
                    st4.Decoder(16).decode_block(b"abcde", bad)

    def test_non_contiguous_buffers(self):
        strided = memoryview(self.data)[::2]
        for call in (st4.encode, st4.decode, st4.StreamEncoder().encode,
                     st4.StreamDecoder().decode, st4.Encoder(FULL).encode_block):
            with self.assertRaises(BufferError):
                call(strided)

    def test_input_held_while_the_call_runs(self):
        # The view is held: a bytearray cannot be resized under the call.
        data = bytearray(self.data)
        with memoryview(data):
            with self.assertRaises(BufferError):
                data.extend(b"x")
        self.assertSame(st4.encode(data), st4.encode(self.data), "encode")


class StreamObjects(Case):
    cases = [("empty", b""), ("three bytes", b"abc"), ("abracadabra", b"abracadabra"),
             ("three blocks and 7 bytes", THREE)]

    def test_any_pieces_give_the_whole_buffers_result(self):
        rng = random.Random(19)
        for name, data in self.cases:
            stream = st4.encode(data)
            for threads in (1, 3):
                with self.subTest(name, threads=threads):
                    encoder = st4.StreamEncoder(threads)
                    out = []
                    for piece in pieces(data, rng, FULL // 2):
                        out.append(encoder.encode(piece))
                        if rng.random() < 0.2:
                            out.append(encoder.flush(st4.FLUSH_BLOCK))
                    out.append(encoder.finish())
                    self.assertSame(b"".join(out), stream, "StreamEncoder")
                    decoder = st4.StreamDecoder(threads=threads)
                    out = []
                    for piece in pieces(stream, rng, FULL // 2):
                        out.append(decoder.decode(piece))
                        if rng.random() < 0.2:
                            out.append(decoder.flush(st4.FLUSH_BLOCK))
                    self.assertFalse(decoder.eof)
                    out.append(decoder.finish())
                    self.assertTrue(decoder.eof)
                    self.assertSame(b"".join(out), data, "StreamDecoder")

    def test_flush_ends_the_stream_as_zlibs_does(self):
        # The idiom of zlib, bz2 and lzma: a flush() that left the last block
        # behind would lose it without a word.
        for name, data in self.cases + [("a block and 5 bytes", THREE[:FULL + 5])]:
            stream = st4.encode(data)
            for threads in (1, 3):
                with self.subTest(name, threads=threads):
                    encoder = st4.StreamEncoder(threads)
                    self.assertSame(encoder.encode(data) + encoder.flush(), stream, "encoder")
                    with self.assertRaises(ValueError):
                        encoder.encode(b"x")
                    decoder = st4.StreamDecoder(threads)
                    self.assertSame(decoder.decode(stream) + decoder.flush(), data, "decoder")
                    self.assertTrue(decoder.eof)

    def test_flush_block_hands_back_every_whole_block(self):
        stream = st4.encode(THREE)
        for threads in (1, 3):
            with self.subTest(threads=threads):
                encoder = st4.StreamEncoder(threads)
                out = encoder.encode(THREE[:2 * FULL + 10]) + encoder.flush(st4.FLUSH_BLOCK)
                self.assertSame(out, stream[:1 + 2 * (4 + FULL)], "encoder, two blocks")
                out += encoder.encode(THREE[2 * FULL + 10:]) + encoder.flush()
                self.assertSame(out, stream, "encoder, the rest")
                decoder = st4.StreamDecoder(threads)
                cut = 1 + 2 * (4 + FULL) + 10
                out = decoder.decode(stream[:cut]) + decoder.flush(st4.FLUSH_BLOCK)
                self.assertSame(out, THREE[:2 * FULL], "decoder, two blocks")
                self.assertFalse(decoder.eof)
                out += decoder.decode(stream[cut:]) + decoder.flush()
                self.assertSame(out, THREE, "decoder, the rest")

    def test_calls_after_the_end(self):
        for end in ("flush", "finish"):
            for stream in (st4.StreamEncoder(), st4.StreamDecoder()):
                with self.subTest(type(stream).__name__, end=end):
                    getattr(stream, end)()
                    call = stream.encode if isinstance(stream, st4.StreamEncoder) else stream.decode
                    for later in (lambda: call(b"x"), stream.flush,
                                  lambda: stream.flush(st4.FLUSH_BLOCK), stream.finish):
                        with self.assertRaises(ValueError):
                            later()

    def test_flush_modes(self):
        self.assertEqual({st4.FLUSH_BLOCK, st4.FLUSH_FINISH}, {1, 2})
        for stream in (st4.StreamEncoder(), st4.StreamDecoder()):
            with self.subTest(type(stream).__name__):
                for bad, error in [(0, ValueError), (3, ValueError), (-1, ValueError),
                                   ("2", TypeError), (None, TypeError)]:
                    with self.assertRaises(error):
                        stream.flush(bad)
                # A refused mode leaves the stream as it was.
                self.assertEqual(stream.flush(st4.FLUSH_BLOCK), b"")
                self.assertEqual(stream.flush(), b"")

    def test_damage_after_the_blocks_before_it(self):
        stream = bytearray(st4.encode(THREE))
        tail = 1 + (4 + FULL)
        stream[tail:tail + 4] = absent_context(THREE[FULL:2 * FULL])
        for threads in (1, 3):
            with self.subTest(threads=threads):
                decoder = st4.StreamDecoder(threads)
                out = b""
                with self.assertRaises(st4.DamagedError) as caught:
                    for at in range(0, len(stream), 100000):
                        out += decoder.decode(stream[at:at + 100000])
                    decoder.finish()
                self.assertEqual(caught.exception.restored, FULL)
                self.assertSame(out + caught.exception.data, THREE[:FULL], "blocks before")
                with self.assertRaises(st4.DamagedError):
                    decoder.decode(b"x")

    def test_a_stream_cut_short(self):
        stream = st4.encode(THREE)
        for end in ("flush", "finish"):
            for threads in (1, 2):
                with self.subTest(end, threads=threads):
                    decoder = st4.StreamDecoder(threads)
                    out = decoder.decode(stream[:1 + 2 * (4 + FULL) + 4 + 1])
                    with self.assertRaises(st4.DamagedError) as caught:
                        getattr(decoder, end)()
                    self.assertEqual(caught.exception.restored, 2 * FULL)
                    self.assertSame(out + caught.exception.data, THREE[:2 * FULL], "blocks before")
                    self.assertFalse(decoder.eof)


class Files(Case):
    def test_write_then_read(self):
        data = THREE[FULL - 1000:]
        with tempfile.TemporaryDirectory() as work:
            name = os.path.join(work, "data.st4")
            with st4.open(name, "wb", threads=2) as f:
                for at in range(0, len(data), 300000):
                    self.assertEqual(f.write(memoryview(data)[at:at + 300000]),
                                     len(data[at:at + 300000]))
                f.flush()
            with open(name, "rb") as f:
                self.assertSame(f.read(), st4.encode(data), "the file")
            with st4.open(name) as f:
                self.assertEqual(f.read(10), data[:10])
                self.assertEqual(f.read1(5), data[10:15])
                self.assertSame(f.read(), data[15:], "the rest")
                self.assertEqual(f.read(), b"")
            with self.assertRaises(FileExistsError):
                st4.open(name, "xb")

    def test_file_objects_and_text(self):
        text = "".join(f"line {i}\n" for i in range(50000))
        target = io.BytesIO()
        with st4.open(target, "wt", encoding="utf-8") as f:
            f.write(text)
            self.assertFalse(target.closed)
        self.assertSame(target.getvalue(), st4.encode(text.encode()), "the stream")
        with st4.open(io.BytesIO(target.getvalue()), "rt", encoding="utf-8") as f:
            self.assertEqual(f.readline(), "line 0\n")
            self.assertEqual(f.read(), text[len("line 0\n"):])

    def test_modes(self):
        data = b"abracadabra\n" * 1000
        with tempfile.TemporaryDirectory() as work:
            for write, read, text in [("w", "r", False), ("wb", "rb", False), ("x", "rb", False),
                                      ("xb", "r", False), ("wt", "rt", True), ("xt", "rt", True)]:
                with self.subTest(write=write, read=read):
                    name = os.path.join(work, write)
                    with st4.open(name, write, encoding="ascii" if text else None) as f:
                        f.write(data.decode() if text else data)
                        self.assertEqual((f.buffer if text else f).mode, "wb")
                    with st4.open(name, read, encoding="ascii" if text else None) as f:
                        self.assertEqual(f.read(), data.decode() if text else data)
                        self.assertEqual((f.buffer if text else f).mode, "rb")
                    if write.startswith("x"):
                        with self.assertRaises(FileExistsError):
                            st4.open(name, write)
            for mode in ("a", "ab", "at"):
                with self.subTest(mode=mode), self.assertRaisesRegex(ValueError, "appended"):
                    st4.open(os.path.join(work, "appended"), mode)
            self.assertFalse(os.path.exists(os.path.join(work, "appended")))

    def test_bad_modes_and_uses(self):
        for mode in ("a", "ab", "r+", "rbt", "q", "br"):
            with self.subTest(mode=mode), self.assertRaises(ValueError):
                st4.open(io.BytesIO(), mode)
        with self.assertRaises(TypeError):
            st4.open(5)
        with self.assertRaises(ValueError):
            st4.open(io.BytesIO(), "rb", encoding="utf-8")
        with st4.open(io.BytesIO(), "wb") as f:
            with self.assertRaises(io.UnsupportedOperation):
                f.read()
        with st4.open(io.BytesIO(b"\x16"), "rb") as f:
            with self.assertRaises(io.UnsupportedOperation):
                f.write(b"x")
            with self.assertRaises(st4.DamagedError):
                f.read()
        closed = st4.open(io.BytesIO(), "wb")
        closed.close()
        for call in (closed.write, closed.tell, closed.flush, closed.fileno, closed.readable,
                     lambda: closed.name):
            with self.assertRaises(ValueError):
                call(b"x") if call == closed.write else call()

    def test_attributes(self):
        with tempfile.TemporaryDirectory() as work:
            path = pathlib.Path(work) / "data.st4"
            with st4.open(path, "wb") as f:
                self.assertEqual((f.name, f.mode, f.closed), (str(path), "wb", False))
                self.assertEqual((f.readable(), f.writable(), f.seekable()), (False, True, False))
                self.assertEqual(f.write(b"x" * 1000), 1000)
                self.assertEqual(f.tell(), 1000)
                f.write(THREE[:FULL])
                self.assertEqual(f.tell(), 1000 + FULL)
                self.assertEqual(os.fstat(f.fileno()).st_ino, os.stat(path).st_ino)
                with self.assertRaises(io.UnsupportedOperation):
                    f.seek(0)
            self.assertTrue(f.closed)
            with open(path, "rb") as raw:
                with st4.open(raw) as f:
                    self.assertEqual((f.name, f.mode), (str(path), "rb"))
                    self.assertEqual((f.readable(), f.writable(), f.seekable()),
                                     (True, False, True))
                    self.assertEqual(f.fileno(), raw.fileno())
                    self.assertEqual(f.read(1001), b"x" * 1000 + THREE[:1])
                    self.assertEqual(f.tell(), 1001)
                self.assertFalse(raw.closed)
        with st4.open(io.BytesIO(st4.encode(b"abc"))) as f:
            with self.assertRaises(AttributeError):
                f.name
            with self.assertRaises(io.UnsupportedOperation):
                f.fileno()

    def test_seek_and_tell_as_on_the_restored_bytes(self):
        # The same calls on the file and on a BytesIO of its input give the
        # same results: forward by restoring, backward by starting again.
        data = THREE[FULL - 5000:2 * FULL + 300]
        with st4.open(io.BytesIO(st4.encode(data))) as f:
            plain = io.BytesIO(data)
            rng = random.Random(29)
            for step in range(40):
                at = rng.randrange(len(data) + 1)
                whence, offset = rng.choice([(io.SEEK_SET, at), (io.SEEK_CUR, at - plain.tell()),
                                             (io.SEEK_END, at - len(data))])
                n = rng.choice([0, 1, 1000, 70000])
                with self.subTest(step=step, whence=whence, offset=offset, n=n):
                    self.assertEqual(f.seek(offset, whence), plain.seek(offset, whence))
                    self.assertEqual(f.read(n), plain.read(n))
                    self.assertEqual(f.tell(), plain.tell())
                    self.assertEqual(f.readline()[:100], plain.readline()[:100])
                    self.assertEqual(f.tell(), plain.tell())
            # Past the end the position stops at the end, as lzma's does.
            self.assertEqual(f.seek(len(data) + 10), len(data))
            self.assertEqual(f.read(), b"")
            with self.assertRaises(ValueError):
                f.seek(0, 3)

    def test_what_the_standard_library_does_with_files(self):
        with tempfile.TemporaryDirectory() as work:
            work = pathlib.Path(work)
            members = {"text": THREE[:FULL + 1000], "empty": b"", "runs": THREE[2 * FULL:]}
            tar = work / "members.tar.st4"
            with st4.open(tar, "wb", threads=2) as f, tarfile.open(fileobj=f, mode="w:") as archive:
                for name, data in members.items():
                    info = tarfile.TarInfo(name)
                    info.size = len(data)
                    archive.addfile(info, io.BytesIO(data))
            with st4.open(tar) as f, tarfile.open(fileobj=f, mode="r:") as archive:
                self.assertEqual(archive.getnames(), list(members))
                for name in reversed(list(members)):
                    self.assertSame(archive.extractfile(name).read(), members[name], name)

            copy = work / "copy.st4"
            with open(tar, "rb") as source, st4.open(source) as f, st4.open(copy, "wb") as out:
                shutil.copyfileobj(f, out)
            self.assertSame(copy.read_bytes(), tar.read_bytes(), "a stream copied")

            text = "".join(f"line {i} \u00e9\n" for i in range(100000))
            with st4.open(work / "text.st4", "wt", encoding="utf-8") as f:
                f.write(text)
            with st4.open(work / "text.st4", "rt", encoding="utf-8") as f:
                for _ in range(70000):
                    f.readline()
                mark = f.tell()
                rest = f.read()
                self.assertEqual(rest, "".join(f"line {i} \u00e9\n" for i in range(70000, 100000)))
                f.seek(mark)
                self.assertEqual(f.read(), rest)
            restored = text.encode()
            with st4.open(work / "text.st4", "rb") as f:
                self.assertEqual(list(f), restored.splitlines(keepends=True))

def _read_loop(f, got):
    while chunk := f.read(65536):
        got.append(chunk)


def _readinto_loop(f, got):
    view = memoryview(bytearray(100000))
    while n := f.readinto(view):
        got.append(bytes(view[:n]))


def _read1_loop(f, got):
    while chunk := f.read1():
        got.append(chunk)


class _Sink:
    def __init__(self, got):
        self.write = got.append


# Ways to read a file to its end: each puts what it is handed into got.
READING_WAYS = [
    ("read(65536) loop", _read_loop),
    ("read()", lambda f, got: got.append(f.read())),
    ("lines", lambda f, got: got.extend(f)),
    ("readinto loop", _readinto_loop),
    ("read1 loop", _read1_loop),
    ("readlines()", lambda f, got: got.extend(f.readlines())),
    ("shutil.copyfileobj", lambda f, got: shutil.copyfileobj(f, _Sink(got))),
]


class FileDamage(Case):
    def damaged_streams(self):
        """(why, stream, error type, what mellick writes for it)."""
        stream = st4.encode(THREE)
        yield ("cut in its third block", stream[:1 + 2 * (4 + FULL) + 5], st4.DamagedError,
               THREE[:2 * FULL])
        bad = bytearray(stream)
        bad[1 + 4 + FULL:1 + 4 + FULL + 4] = absent_context(THREE[FULL:2 * FULL])
        yield "second block's tail damaged", bytes(bad), st4.DamagedError, THREE[:FULL]
        yield "not cyclic", b"\x03aabbbabbab", st4.NotCyclicError, run(MELLICK, b"\x03aabbbabbab")[0]

    def test_every_restored_byte_then_the_error_naming_the_file(self):
        with tempfile.TemporaryDirectory() as work:
            for why, stream, error_type, written in self.damaged_streams():
                path = os.path.join(work, why.replace(" ", "-") + ".st4")
                with open(path, "wb") as f:
                    f.write(stream)
                for way, read in READING_WAYS:
                    for threads in (1, 2):
                        with self.subTest(why, way=way, threads=threads):
                            got = []
                            with st4.open(path, threads=threads) as f:
                                with self.assertRaises(error_type) as caught:
                                    read(f, got)
                                error = caught.exception
                                self.assertSame(b"".join(got) + error.data, written,
                                                "what was handed back and .data")
                                self.assertEqual(error.restored, len(written))
                                self.assertIn(path, str(error))
                                self.assertIn(f"{len(written)} bytes restored", str(error))
                                # The end is still damage, not the end of a file.
                                for again in (lambda: f.read(10), f.read, f.readline):
                                    with self.assertRaises(error_type) as caught:
                                        again()
                                    self.assertEqual(caught.exception.data, b"")
                                self.assertEqual(f.seek(3), 3)
                                self.assertEqual(f.read(4), written[3:7])

    def test_seeking_into_the_damage(self):
        why, stream, error_type, written = next(self.damaged_streams())
        with st4.open(io.BytesIO(stream), threads=2) as f:
            self.assertEqual(f.seek(FULL + 5), FULL + 5)
            for whence, offset in [(io.SEEK_SET, len(written) + 1), (io.SEEK_END, 0)]:
                with self.subTest(whence=whence), self.assertRaises(error_type) as caught:
                    f.seek(offset, whence)
                self.assertIn("BytesIO", str(caught.exception))
                self.assertEqual(f.tell(), len(written))
            self.assertEqual(f.seek(-3, io.SEEK_CUR), len(written) - 3)
            self.assertEqual(f.read(3), written[-3:])


class Blocks(Case):
    def test_blocks_as_the_stream_carries_them(self):
        encoder, decoder = st4.Encoder(FULL), st4.Decoder(FULL)
        self.assertEqual((encoder.capacity, decoder.capacity), (FULL, FULL))
        self.assertEqual(decoder.contexts, 0)
        # One context for all of them: nothing of a block stays for the next.
        for name, block in [("full", THREE[:FULL]), ("five bytes", b"abcde"),
                            ("random", THREE[FULL:FULL + 70000]), ("runs", THREE[2 * FULL:3 * FULL])]:
            with self.subTest(name):
                stream = torvane(block)
                payload, tail = encoder.encode_block(block)
                self.assertEqual(tail, stream[1:5])
                self.assertSame(payload, stream[5:], "payload")
                self.assertSame(decoder.decode_block(payload, memoryview(tail)), block, "block")
                self.assertGreater(decoder.contexts, 0)

    def test_lengths_out_of_range(self):
        for capacity, error in [(0, ValueError), (-1, ValueError), (FULL + 1, ValueError),
                                ("16", TypeError)]:
            with self.subTest(capacity=capacity):
                for cls in (st4.Encoder, st4.Decoder):
                    with self.assertRaises(error):
                        cls(capacity)
        encoder, decoder = st4.Encoder(16), st4.Decoder(16)
        for n in (0, 4, 17):
            with self.subTest(n=n):
                with self.assertRaises(ValueError):
                    encoder.encode_block(bytes(n))
                with self.assertRaises(ValueError):
                    decoder.decode_block(bytes(n), b"abcd")
        for tail in (b"abc", b"abcde"):
            with self.assertRaises(ValueError):
                decoder.decode_block(b"abcde", tail)

    def test_damaged_and_not_cyclic_blocks(self):
        decoder = st4.Decoder(16)
        payload, tail = st4.Encoder(16).encode_block(b"abracadabra")
        with self.assertRaises(st4.DamagedError) as caught:
            decoder.decode_block(payload, absent_context(b"abracadabra"))
        self.assertNotIsInstance(caught.exception, st4.NotCyclicError)
        with self.assertRaises(st4.NotCyclicError) as caught:
            decoder.decode_block(b"babbab", b"aabb")
        self.assertEqual(caught.exception.restored, 6)
        self.assertEqual(len(caught.exception.data), 6)
        self.assertEqual(decoder.decode_block(payload, tail), b"abracadabra")


class Errors(Case):
    def test_the_exceptions(self):
        self.assertTrue(issubclass(st4.NotCyclicError, st4.DamagedError))
        self.assertTrue(issubclass(st4.DamagedError, st4.Error))
        self.assertTrue(issubclass(st4.Error, Exception))
        self.assertEqual(st4.__version__, st4.library_version())
        self.assertRegex(st4.__version__, r"^\d+\.\d+\.\d+$")

    def test_damage_keeps_the_whole_blocks_before_it(self):
        stream = st4.encode(THREE)
        for damaged in range(3):
            bad = bytearray(stream)
            tail = 1 + damaged * (4 + FULL)
            bad[tail:tail + 4] = absent_context(THREE[damaged * FULL:(damaged + 1) * FULL])
            kept, status = run(MELLICK, bytes(bad))
            self.assertEqual(status, 4)
            for threads in (1, 3):
                with self.subTest(damaged=damaged, threads=threads):
                    with self.assertRaises(st4.DamagedError) as caught:
                        st4.decode(bad, threads)
                    error = caught.exception
                    self.assertNotIsInstance(error, st4.NotCyclicError)
                    self.assertEqual(error.restored, damaged * FULL)
                    self.assertIn(f"{damaged * FULL} bytes restored", str(error))
                    self.assertSame(error.data, THREE[:damaged * FULL], "blocks before")
                    self.assertSame(error.data, kept, "what mellick kept")

    def test_streams_torvane_never_writes(self):
        sixteen = b"sixteen bytes..."
        body = st4.encode(b"abracadabra")[1:]
        for why, stream, restored in [
            ("lone header byte", b"\x15", b""),
            ("header byte 22", b"\x16" + body, b""),
            ("raw block too long for its header byte", b"\x00xy", b""),
            ("a record after a block shorter than a full one", st4.encode(sixteen) + body, sixteen),
        ]:
            with self.subTest(why):
                with self.assertRaises(st4.DamagedError) as caught:
                    st4.decode(stream)
                self.assertEqual(caught.exception.restored, len(restored))
                self.assertEqual(caught.exception.data, restored)

    def test_not_cyclic_stream(self):
        stream = b"\x03aabbbabbab"
        written, status = run(MELLICK, stream)
        self.assertEqual(status, 4)
        with self.assertRaises(st4.NotCyclicError) as caught:
            st4.decode(stream)
        self.assertEqual(caught.exception.data, written)
        self.assertEqual(caught.exception.restored, 6)
        decoder = st4.StreamDecoder()
        out = decoder.decode(stream)
        with self.assertRaises(st4.NotCyclicError) as caught:
            decoder.finish()
        self.assertEqual(out + caught.exception.data, written)

    def test_memory_exhaustion(self):
        # Room for the input and the output under the address-space limit,
        # not for the encoder's work memory; lifted again, the call works.
        script = f"""
import resource, st4
data = bytes(range(256)) * ({FULL} // 256)
size = int(open("/proc/self/status").read().split("VmSize:")[1].split()[0]) * 1024
resource.setrlimit(resource.RLIMIT_AS, (size + 3 * {FULL}, resource.RLIM_INFINITY))
for call in (lambda: st4.encode(data), lambda: st4.Encoder({FULL}),
             lambda: st4.StreamEncoder().encode(data)):
    try:
        call()
        print("no MemoryError")
    except MemoryError:
        print("MemoryError")
resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
print(st4.decode(st4.encode(data)) == data)
"""
        done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.split(), ["MemoryError"] * 3 + ["True"])


def stub_signature(node):
    """The parameters of a stub's def, self left out, as (name, kind, default)
    with default None where the stub gives none."""
    args = node.args
    positional = [(a, inspect.Parameter.POSITIONAL_ONLY) for a in args.posonlyargs]
    positional += [(a, inspect.Parameter.POSITIONAL_OR_KEYWORD) for a in args.args]
    defaults = [None] * (len(positional) - len(args.defaults)) + args.defaults
    params = [(a.arg, kind, d) for (a, kind), d in zip(positional, defaults)]
    params += [(a.arg, inspect.Parameter.KEYWORD_ONLY, d)
               for a, d in zip(args.kwonlyargs, args.kw_defaults)]
    params = [(name, kind, None if d is None else ast.literal_eval(d)) for name, kind, d in params]
    return params[1:] if params and params[0][0] == "self" else params


def runtime_signature(thing):
    params = [(p.name, p.kind, None if p.default is p.empty else p.default)
              for p in inspect.signature(thing).parameters.values()]
    return params[1:] if params and params[0][0] == "self" else params


class Stubs(Case):
    def stubs(self):
        package = pathlib.Path(st4.__file__).parent
        self.assertTrue((package / "py.typed").exists())
        return ast.parse((package / "__init__.pyi").read_text()).body

    def test_the_stubs_name_what_the_module_has(self):
        stubbed = {}
        for node in self.stubs():
            if isinstance(node, ast.ClassDef):
                stubbed[node.name] = {n.name if isinstance(n, ast.FunctionDef) else n.target.id
                                      for n in node.body
                                      if isinstance(n, (ast.FunctionDef, ast.AnnAssign))}
            elif isinstance(node, ast.FunctionDef):
                stubbed[node.name] = set()
            elif isinstance(node, ast.AnnAssign):
                stubbed[node.target.id] = set()
        self.assertEqual(set(stubbed) - {"__version__"}, set(st4.__all__))
        for name, members in stubbed.items():
            thing = getattr(st4, name)
            with self.subTest(name):
                if isinstance(thing, type) and not issubclass(thing, (Exception, io.IOBase)):
                    public = {m for m in vars(thing) if not m.startswith("_")}
                    self.assertEqual(members - {"__init__"}, public)
                elif isinstance(thing, type):
                    self.assertLessEqual(members - {"restored", "data"}, set(dir(thing)))
                if callable(thing):
                    self.assertTrue(thing.__doc__, "no docstring")

    def test_the_stubs_parameters_are_the_calls(self):
        # Names, kinds (positional-only, keyword) and defaults, as
        # inspect.signature finds them on the module.
        defs = []
        for node in self.stubs():
            if isinstance(node, ast.FunctionDef):
                defs.append((node.name, getattr(st4, node.name), node))
            elif isinstance(node, ast.ClassDef):
                cls = getattr(st4, node.name)
                for n in node.body:
                    if isinstance(n, ast.FunctionDef) and not n.decorator_list:
                        thing = cls if n.name == "__init__" else getattr(cls, n.name)
                        defs.append((f"{node.name}.{n.name}", thing, n))
        overloaded = {name for name, _, node in defs if node.decorator_list}
        for name, thing, node in defs:
            with self.subTest(name):
                stub, runtime = stub_signature(node), runtime_signature(thing)
                if name in overloaded:
                    # Each overload narrows the types: the names and kinds agree.
                    stub, runtime = [p[:2] for p in stub], [p[:2] for p in runtime]
                self.assertEqual(stub, runtime)


class Introspection(Case):
    def callables(self):
        """(name, object) for every public function, class and method."""
        for name in st4.__all__:
            thing = getattr(st4, name)
            if isinstance(thing, type) and issubclass(thing, Exception):
                continue
            if callable(thing):
                yield name, thing
            if isinstance(thing, type):
                for member, value in vars(thing).items():
                    if not member.startswith("_") and callable(value):
                        yield f"{name}.{member}", getattr(thing, member)

    def test_every_call_has_a_signature(self):
        for name, thing in self.callables():
            with self.subTest(name):
                parameters = inspect.signature(thing).parameters
                self.assertTrue(all(p.name.isidentifier() for p in parameters.values()))
                self.assertTrue(inspect.getdoc(thing), "no docstring")
        self.assertEqual(list(inspect.signature(st4.encode).parameters), ["data", "threads", "checked"])
        self.assertEqual(str(inspect.signature(st4.StreamEncoder().flush)),
                         f"(mode={st4.FLUSH_FINISH}, /)")

    def test_help_shows_no_signature_markers(self):
        shown = pydoc.render_doc(st4, renderer=pydoc.plaintext)
        for line in shown.splitlines():
            self.assertNotEqual(line.strip(), "--")
            self.assertNotRegex(line, r"\)\s*->\s*\w.*\b--")
        self.assertIn("encode(data, threads=1, checked=False)", shown)
        self.assertIn("flush(self, mode=2, /)", shown)


if __name__ == "__main__":
    unittest.main()
