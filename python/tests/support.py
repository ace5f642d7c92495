"""What the module's tests share: the programs, the test data and inputs
made to cross the framing's boundaries.

CTest sets TORVANE, MELLICK and ST4_SOURCE_DIR; run by hand from a build,
they default to build/release under the source tree that holds these tests.
ST4_MODULE_DIR, when set, is where st4 must be imported from.
"""

import os
import pathlib
import random
import subprocess
import unittest

import st4

SOURCE = pathlib.Path(os.environ.get("ST4_SOURCE_DIR", pathlib.Path(__file__).parents[2]))
TORVANE = os.environ.get("TORVANE", str(SOURCE / "build" / "release" / "torvane"))
MELLICK = os.environ.get("MELLICK", str(SOURCE / "build" / "release" / "mellick"))
FULL = st4.BLOCK_SIZE

if os.environ.get("ST4_MODULE_DIR"):
    module = pathlib.Path(st4.__file__).resolve().parent
    if module != pathlib.Path(os.environ["ST4_MODULE_DIR"]).resolve():
        raise ImportError(f"st4 was imported from {module}, not from the build")

try:
    import numpy
except ImportError:
    numpy = None
    if os.environ.get("ST4_REQUIRE_NUMPY") == "1":
        raise

needs_numpy = unittest.skipIf(numpy is None, "numpy is not installed for this interpreter")


class BytesCase(unittest.TestCase):
    def assertSame(self, got, expected, what):
        # Streams and files are megabytes: the lengths and the first difference say enough.
        if got != expected:
            at = next((i for i, (a, b) in enumerate(zip(got, expected)) if a != b),
                      min(len(got), len(expected)))
            self.fail(f"{what}: {len(got)} bytes, expected {len(expected)}, first difference "
                      f"at {at}")


def run(program, data):
    """What program writes to standard output for data on standard input,
    and its exit status."""
    done = subprocess.run([program], input=data, stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL)
    return done.stdout, done.returncode


def torvane(data):
    stream, status = run(TORVANE, data)
    if status != 0:
        raise AssertionError(f"torvane ended with status {status}")
    return stream


def make(kind, size, seed):
    """size bytes of text (lines of numbers), random bytes or long runs."""
    rng = random.Random(seed)
    if kind == "random":
        return rng.randbytes(size)
    if kind == "runs":
        out = bytearray()
        while len(out) < size:
            out += bytes([rng.randrange(4)]) * rng.randrange(1, 3000)
        return bytes(out[:size])
    out = bytearray()
    n = rng.randrange(1000)
    while len(out) < size:
        out += b"%d %s\n" % (n, b"abcdefgh"[: n % 8])
        n += 1
    return bytes(out[:size])


# Lengths where the framing changes: nothing, a raw final block (1 to 4),
# the shortest sorted block, a full block and a byte more, a raw or a sorted
# final block after full ones.
LENGTHS = [0, 1, 2, 3, 4, 5, 6, 100, FULL - 1, FULL, FULL + 1, FULL + 4, FULL + 5,
           2 * FULL + 7]


def inputs():
    """(name, bytes) for each file of tests/data and each generated input."""
    for path in sorted((SOURCE / "tests" / "data").iterdir()):
        if path.name != "README.md":
            yield path.name, path.read_bytes()
    for i, size in enumerate(LENGTHS):
        kind = ("text", "random", "runs")[i % 3]
        yield f"{kind} {size}", make(kind, size, i)


def absent_context(block):
    """Four bytes that are no context of block: as a tail, damage that the
    inverse must see."""
    cyclic = block + block[:3]
    for b in range(255, -1, -1):
        word = bytes([b]) * 4
        if word not in cyclic:
            return word
    raise AssertionError("every word is a context")


def pieces(data, rng, largest):
    """data cut into pieces of random sizes, empty ones included."""
    at = 0
    while at < len(data):
        n = rng.choice([0, 1, rng.randrange(largest), rng.randrange(largest)])
        yield data[at:at + n]
        at += n
