"""st4 against the programs, on every kind of buffer, in pieces, in files
and in blocks, and its exceptions."""

import array
import ast
import io
import pathlib
import mmap
import os
import random
import resource
import subprocess
import sys
import tempfile
import unittest

import st4
from support import (FULL, MELLICK, absent_context, inputs, make, needs_numpy, numpy, pieces,
                     run, torvane)


class Case(unittest.TestCase):
    def assertSame(self, got, expected, what):
        # Streams are megabytes: the lengths and the first difference say enough.
        if got != expected:
            at = next((i for i, (a, b) in enumerate(zip(got, expected)) if a != b),
                      min(len(got), len(expected)))
            self.fail(f"{what}: {len(got)} bytes, expected {len(expected)}, first difference "
                      f"at {at}")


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
                            out.append(encoder.flush())
                    out.append(encoder.finish())
                    self.assertSame(b"".join(out), stream, "StreamEncoder")
                    decoder = st4.StreamDecoder(threads=threads)
                    out = []
                    for piece in pieces(stream, rng, FULL // 2):
                        out.append(decoder.decode(piece))
                        if rng.random() < 0.2:
                            out.append(decoder.flush())
                    self.assertFalse(decoder.eof)
                    out.append(decoder.finish())
                    self.assertTrue(decoder.eof)
                    self.assertSame(b"".join(out), data, "StreamDecoder")

    def test_flush_hands_back_every_whole_block(self):
        stream = st4.encode(THREE)
        for threads in (1, 3):
            with self.subTest(threads=threads):
                encoder = st4.StreamEncoder(threads)
                out = encoder.encode(THREE[:2 * FULL + 10]) + encoder.flush()
                self.assertSame(out, stream[:1 + 2 * (4 + FULL)], "encoder, two blocks")
                out += encoder.encode(THREE[2 * FULL + 10:]) + encoder.finish()
                self.assertSame(out, stream, "encoder, the rest")
                decoder = st4.StreamDecoder(threads)
                out = decoder.decode(stream[:1 + 2 * (4 + FULL) + 10]) + decoder.flush()
                self.assertSame(out, THREE[:2 * FULL], "decoder, two blocks")

    def test_calls_after_finish(self):
        for stream in (st4.StreamEncoder(), st4.StreamDecoder()):
            with self.subTest(type(stream).__name__):
                stream.finish()
                call = stream.encode if isinstance(stream, st4.StreamEncoder) else stream.decode
                for later in (lambda: call(b"x"), stream.flush, stream.finish):
                    with self.assertRaises(ValueError):
                        later()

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
        decoder = st4.StreamDecoder()
        out = decoder.decode(stream[:1 + 2 * (4 + FULL) + 4 + 1])
        with self.assertRaises(st4.DamagedError) as caught:
            decoder.finish()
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

    def test_bad_modes_and_uses(self):
        for mode in ("a", "ab", "r+", "rbt", "q"):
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


class Stubs(Case):
    def test_the_stubs_name_what_the_module_has(self):
        package = pathlib.Path(st4.__file__).parent
        self.assertTrue((package / "py.typed").exists())
        stubbed = {}
        for node in ast.parse((package / "__init__.pyi").read_text()).body:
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


if __name__ == "__main__":
    unittest.main()
