"""The st4 module's overhead over the C calls it makes, on 2 MiB blocks, and
line iteration over its files.

usage: PYTHONPATH=build/release/python python3 bench/python_bench.py build/release/libst4.so
       [--rounds N]

Each call runs on blocks of three kinds (lines of numbers, random bytes, long
runs), once through the module and once straight through ctypes into the
shared library, with the output buffer and the contexts made beforehand;
the two alternate, and the best of the rounds is kept. "overhead" compares
the two on the 2 MiB block. The module links its own copy of the library's
code, placed elsewhere than in libst4.so, and a hot loop's placement alone
can move a call by several percent either way (seen in the inverse, same
objects, two builds of the module). So "module cost" gives what the module
itself adds to a call, its argument checks, the bytes object it returns and
the GIL released and taken back, at most: the whole module call on a 64-byte
block, where the transform is next to nothing, as a part of the C call's
time on the 2 MiB block. ctypes' own cost, a few microseconds a call, counts
against the C side of "overhead", which errs low by that much.

Small inputs: st4.encode and st4.decode of 1,200 bytes, and a
StreamEncoder made for them, against Encoder.encode_block and
Decoder.decode_block on the same bytes with a context made beforehand; the
median of many calls, the ways alternating.

Lines: a file of lines written with st4.open, read back line by line, in
binary and in text mode, and in read(65536) pieces, each against
st4.decode of the file's bytes and bytes.splitlines on the same file, one
thread; the median of the rounds, the ways alternating within each round.
"""

import argparse
import ctypes
import os
import random
import statistics
import tempfile
import time

import st4

FULL = st4.BLOCK_SIZE


def make(kind, seed):
    rng = random.Random(seed)
    if kind == "random":
        return rng.randbytes(FULL)
    out = bytearray()
    if kind == "runs":
        while len(out) < FULL:
            out += bytes([rng.randrange(4)]) * rng.randrange(1, 3000)
    else:
        n = rng.randrange(1000)
        while len(out) < FULL:
            out += b"%d\n" % n
            n += rng.randrange(3)
    return bytes(out[:FULL])


def load(path):
    lib = ctypes.CDLL(path)
    size_p = ctypes.POINTER(ctypes.c_size_t)
    buf = ctypes.c_char_p
    lib.st4_encode.argtypes = [buf, ctypes.c_size_t, buf, ctypes.c_size_t, size_p, ctypes.c_int]
    lib.st4_decode.argtypes = lib.st4_encode.argtypes
    lib.st4_encode_bound.argtypes = [ctypes.c_size_t]
    lib.st4_encode_bound.restype = ctypes.c_size_t
    lib.st4_encoder_create.argtypes = [ctypes.c_uint32]
    lib.st4_encoder_create.restype = ctypes.c_void_p
    lib.st4_decoder_create.argtypes = [ctypes.c_uint32]
    lib.st4_decoder_create.restype = ctypes.c_void_p
    lib.st4_encode_block.argtypes = [ctypes.c_void_p, buf, buf, ctypes.c_uint32, buf]
    lib.st4_decode_block.argtypes = [ctypes.c_void_p, buf, buf, buf, ctypes.c_uint32]
    lib.st4_version_string.restype = ctypes.c_char_p
    return lib


def calls(lib, block):
    """(name, module call, C call) on one block; each C call checks its result."""
    stream = st4.encode(block)
    payload, tail = st4.Encoder(FULL).encode_block(block)
    dst = ctypes.create_string_buffer(lib.st4_encode_bound(FULL))
    written = ctypes.c_size_t()
    tail_out = ctypes.create_string_buffer(4)
    c_encoder, c_decoder = lib.st4_encoder_create(FULL), lib.st4_decoder_create(FULL)
    encoder, decoder = st4.Encoder(FULL), st4.Decoder(FULL)

    def check(result):
        if result != 0:
            raise RuntimeError(f"libst4 returned {result}")

    return [
        ("st4.encode", lambda: st4.encode(block),
         lambda: check(lib.st4_encode(block, len(block), dst, len(dst), written, 1))),
        ("st4.decode", lambda: st4.decode(stream),
         lambda: check(lib.st4_decode(stream, len(stream), dst, len(dst), written, 1))),
        ("Encoder.encode_block", lambda: encoder.encode_block(block),
         lambda: check(lib.st4_encode_block(c_encoder, block, dst, len(block), tail_out))),
        ("Decoder.decode_block", lambda: decoder.decode_block(payload, tail),
         lambda: check(lib.st4_decode_block(c_decoder, payload, tail, dst, len(payload)))),
    ]


def timed(call):
    begin = time.perf_counter()
    call()
    return time.perf_counter() - begin


def line_files(work):
    """(what, path) for files of short and of shorter lines."""
    rng = random.Random(5)
    for what, count, line in [("140,000 lines of ~33 bytes", 140000, b"%d,%d,entry number %d\n"),
                              ("1,000,000 lines of ~12 bytes", 1000000, b"%d %d %d\n")]:
        path = os.path.join(work, f"{count}.st4")
        with st4.open(path, "wb") as f:
            f.writelines(line % (i, rng.randrange(1000), i % 97) for i in range(count))
        yield what, path


def lines(path):
    """(name, call) for each way of reading path to its end, first the reference."""
    def decode_splitlines():
        with open(path, "rb") as f:
            return len(st4.decode(f.read()).splitlines())

    def iterate(mode):
        n = 0
        with st4.open(path, mode, encoding="utf-8" if "t" in mode else None) as f:
            for _ in f:
                n += 1
        return n

    def pieces():
        n = 0
        with st4.open(path) as f:
            while piece := f.read(65536):
                n += piece.count(b"\n")
        return n

    return [("decode + splitlines", decode_splitlines), ("for line in open(rb)", lambda: iterate("rb")),
            ("for line in open(rt)", lambda: iterate("rt")), ("read(65536) loop", pieces)]


def measure_lines(rounds):
    print(f"\nline iteration, median of {rounds} rounds, one thread")
    print(f"{'file':30} {'way':22} {'ms':>8} {'ratio':>7}")
    with tempfile.TemporaryDirectory() as work:
        for what, path in line_files(work):
            ways = lines(path)
            counts = {name: call() for name, call in ways}
            if len(set(counts.values())) != 1:
                raise RuntimeError(f"the ways found different line counts: {counts}")
            times = {name: [] for name, _ in ways}
            for _ in range(rounds):
                for name, call in ways:
                    times[name].append(timed(call))
            reference = statistics.median(times[ways[0][0]])
            for name, _ in ways:
                median = statistics.median(times[name])
                print(f"{what:30} {name:22} {median * 1e3:8.1f} {median / reference:6.2f}x")


def measure_small(rounds):
    block = make("text", 7)[:1200]
    encoder, decoder = st4.Encoder(len(block)), st4.Decoder(len(block))
    stream = st4.encode(block)
    payload, tail = encoder.encode_block(block)

    def streamed():
        coder = st4.StreamEncoder()
        return coder.encode(block) + coder.flush()

    pairs = [("st4.encode", lambda: st4.encode(block), lambda: encoder.encode_block(block)),
             ("StreamEncoder", streamed, lambda: encoder.encode_block(block)),
             ("st4.decode", lambda: st4.decode(stream), lambda: decoder.decode_block(payload, tail))]
    print(f"\n1,200-byte inputs, median of {rounds} rounds of 1,000 calls, one thread")
    print(f"{'call':16} {'us':>7} {'block call us':>14} {'ratio':>7}")
    for name, call, block_call in pairs:
        times = {"call": [], "block": []}
        for _ in range(rounds):
            for key, way in (("call", call), ("block", block_call)):
                times[key].append(timed(lambda: [way() for _ in range(1000)]) / 1000)
        ours, theirs = statistics.median(times["call"]), statistics.median(times["block"])
        print(f"{name:16} {ours * 1e6:7.2f} {theirs * 1e6:14.2f} {ours / theirs:6.2f}x")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("library", help="the shared library libst4.so")
    parser.add_argument("--rounds", type=int, default=15)
    args = parser.parse_args()
    lib = load(args.library)
    print(f"st4 {st4.__version__} from {st4.__file__}")
    print(f"libst4 {lib.st4_version_string().decode()} from {args.library}")
    print(f"best of {args.rounds} rounds on 2 MiB blocks, one thread")
    print(f"{'call':22} {'block':7} {'C ms':>8} {'module ms':>10} {'overhead':>9} "
          f"{'module cost':>17}")
    worst, worst_cost = {}, {}
    for seed, kind in enumerate(["text", "random", "runs"]):
        block = make(kind, seed)
        for (name, module_call, c_call), (_, module_small, _) in zip(
                calls(lib, block), calls(lib, block[:64])):
            best = dict.fromkeys(["c", "module", "module small"], float("inf"))
            for _ in range(args.rounds):
                for key, call in [("c", c_call), ("module", module_call),
                                  ("module small", module_small)]:
                    best[key] = min(best[key], timed(call))
            overhead = best["module"] / best["c"] - 1
            cost = best["module small"]
            worst[name] = max(worst.get(name, -1.0), overhead)
            worst_cost[name] = max(worst_cost.get(name, -1.0), cost / best["c"])
            print(f"{name:22} {kind:7} {best['c'] * 1e3:8.2f} {best['module'] * 1e3:10.2f} "
                  f"{overhead:+9.1%} {cost * 1e6:7.1f} us {cost / best['c']:6.2%}")
    print("largest overhead: " + ", ".join(f"{name} {o:+.1%}" for name, o in worst.items()))
    print("largest module cost, at most: " +
          ", ".join(f"{name} {o:.2%}" for name, o in worst_cost.items()))
    measure_small(args.rounds)
    measure_lines(args.rounds)


if __name__ == "__main__":
    main()
