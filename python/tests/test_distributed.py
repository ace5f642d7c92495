"""st4.distributed on a LocalCluster of two worker processes, against torvane
and mellick: every length where the framing changes, damaged and cut
streams, a worker killed in mid-run, files that cannot be used, the command
against the cluster's scheduler, and the example of docs/python.md.

The cases share one cluster, whose start takes a second or two. They skip,
saying so, where the interpreter has no distributed; ST4_REQUIRE_DISTRIBUTED=1
makes that a failure.
"""

import contextlib
import io
import logging
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import st4
from support import FULL, MELLICK, SOURCE, BytesCase, absent_context, make, torvane

try:
    import distributed

    from st4.distributed import decode_file, encode_file, main
except ImportError:
    if os.environ.get("ST4_REQUIRE_DISTRIBUTED") == "1":
        raise
    distributed = None

cluster = client = None

RECORD = FULL + st4.TAIL_SIZE
COMMAND = [sys.executable, "-m", "st4.distributed"]


def setUpModule():
    global cluster, client
    if distributed is None:
        raise unittest.SkipTest("distributed is not installed for this interpreter")
    # The workers would log every error that the cases cause on purpose.
    cluster = distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                       dashboard_address=":0", silence_logs=logging.ERROR)
    client = distributed.Client(cluster)


def tearDownModule():
    client.close()
    cluster.close()


def worker_pids():
    return client.run(os.getpid)


def record(i):
    """Where the record of block i starts."""
    return 1 + i * RECORD


class Case(BytesCase):
    def setUp(self):
        self.work = pathlib.Path(tempfile.mkdtemp(prefix="st4dist."))
        self.addCleanup(shutil.rmtree, self.work)

    def file(self, name, data=None):
        path = self.work / name
        if data is not None:
            path.write_bytes(data)
        return str(path)


# Where the framing changes: nothing, a raw block (1 to 4 bytes), the
# shortest sorted block, one short block, a full one, exactly three, three
# and a raw block of 1 to 4 bytes, three and a sorted block.
LENGTHS = [0, 1, 2, 3, 4, 5, 100, FULL - 1, FULL, 3 * FULL, 3 * FULL + 1, 3 * FULL + 2,
           3 * FULL + 3, 3 * FULL + 4, 3 * FULL + 5]


class Lengths(Case):
    def test_the_programs_bytes_for_every_length(self):
        for i, size in enumerate(LENGTHS):
            kind = ("text", "random", "runs")[i % 3]
            data = make(kind, size, i)
            # Runs of 1, 2 and 3 blocks, so that the last run is short too.
            per_task = i % 3 + 1
            with self.subTest(f"{kind} {size}", blocks_per_task=per_task):
                src = self.file("in", data)
                # An output longer than the stream must come out cut to it.
                dst, back = self.file("st4", b"stale" * 1000), self.file("back", b"stale" * 1000)
                stream = torvane(data)
                self.assertEqual(encode_file(src, dst, client, per_task), len(stream))
                self.assertSame(pathlib.Path(dst).read_bytes(), stream, "encode_file")
                self.assertEqual(decode_file(dst, back, client, per_task), size)
                self.assertSame(pathlib.Path(back).read_bytes(), data, "decode_file")

    def test_the_default_client(self):
        data = make("text", 2 * FULL + 9, 5)
        src, dst = self.file("in", data), self.file("st4")
        with distributed.get_task_stream(client) as tasks:
            self.assertEqual(encode_file(src, dst), len(torvane(data)))
        self.assertTrue(any(t["key"].startswith("st4-encode") for t in tasks.data),
                        "the blocks were not coded on the default client's cluster")
        self.assertSame(pathlib.Path(dst).read_bytes(), torvane(data), "encode_file")


# Three full blocks of different kinds and a raw final block, and its stream.
THREE = make("text", FULL, 1) + make("random", FULL, 2) + make("runs", FULL, 3) + b"end"
STREAM = torvane(THREE) if distributed else b""
# Left in an output that a run must not touch.
UNTOUCHED = b"left as it was\n"


def with_tail(stream, i, tail):
    bad = bytearray(stream)
    bad[record(i):record(i) + st4.TAIL_SIZE] = tail
    return bytes(bad)


def flipped(stream, at):
    bad = bytearray(stream)
    bad[at] ^= 1
    return bytes(bad)


def damaged_streams():
    """(why, stream, what mellick makes of it: "restored", "damaged" or
    "not cyclic")."""
    blocks = [THREE[i * FULL:(i + 1) * FULL] for i in range(3)]
    # A changed payload byte that this first block's contexts do not survive.
    not_cyclic = flipped(STREAM, record(0) + st4.TAIL_SIZE + 100000)
    yield from [
        ("the first block's tail names no context",
         with_tail(STREAM, 0, absent_context(blocks[0])), "damaged"),
        ("the second block's tail names no context",
         with_tail(STREAM, 1, absent_context(blocks[1])), "damaged"),
        ("the third block's tail names no context",
         with_tail(STREAM, 2, absent_context(blocks[2])), "damaged"),
        ("header byte 22", b"\x16" + STREAM[1:], "damaged"),
        ("raw block too long for its header byte", b"\x00xy", "damaged"),
        ("a record after a block shorter than a full one",
         st4.encode(b"sixteen bytes...") + st4.encode(b"abracadabra")[1:], "damaged"),
        ("a short block's contexts not cyclic", b"\x03aabbbabbab", "not cyclic"),
        ("the first block not cyclic", not_cyclic, "not cyclic"),
        ("the first block not cyclic, the third damaged",
         with_tail(not_cyclic, 2, absent_context(blocks[2])), "damaged"),
    ]
    for why, at, outcome in [
        ("the header byte alone", 1, "damaged"),
        ("inside the first tail", 3, "damaged"),
        ("inside the first payload", record(0) + 1000, "damaged"),
        ("at the second record", record(1), "restored"),
        ("inside the second tail", record(1) + 2, "restored"),
        ("right after the second tail", record(1) + 4, "restored"),
        ("3 bytes into the second payload", record(1) + 7, "damaged"),
        ("inside the second payload", record(1) + 1000, "damaged"),
        ("inside the third payload, the stream of a shorter input", record(2) + 5000,
         "restored"),
        ("far inside the third payload", record(2) + 1000000, "damaged"),
        ("at the raw final block", record(3), "restored"),
        ("inside the raw final block", record(3) + 2, "restored"),
    ]:
        yield f"cut {why}", STREAM[:at], outcome


class Damage(Case):
    def as_mellick(self, stream, per_task):
        """Runs mellick and decode_file on stream, with outputs that hold
        UNTOUCHED; checks that decode_file ends as mellick does and leaves
        the same bytes. Returns mellick's outcome."""
        src = self.file("stream", stream)
        theirs, ours = self.file("mellick.out", UNTOUCHED), self.file("ours.out", UNTOUCHED)
        done = subprocess.run([MELLICK, "-q", src, theirs], capture_output=True)
        kept = pathlib.Path(theirs).read_bytes()
        # Status 4 with no error line of mellick's own is a block not cyclic.
        expected = {0: "restored", 4: "not cyclic"}[done.returncode]
        if b"mellick: " in done.stderr:
            expected = "damaged"
        try:
            restored, outcome = decode_file(src, ours, client, per_task), "restored"
        except st4.NotCyclicError as error:
            restored, outcome = error.restored, "not cyclic"
        except st4.DamagedError as error:
            restored, outcome = error.restored, "damaged"
            self.assertIn(f"{src}: damaged stream: {restored} bytes restored", str(error))
        self.assertEqual(outcome, expected)
        self.assertSame(pathlib.Path(ours).read_bytes(), kept, "the output")
        self.assertEqual(restored, 0 if kept == UNTOUCHED else len(kept))
        return outcome

    def test_damaged_and_cut_streams_as_mellick(self):
        for i, (why, stream, outcome) in enumerate(damaged_streams()):
            per_task = i % 2 + 1
            with self.subTest(why, blocks_per_task=per_task):
                self.assertEqual(self.as_mellick(stream, per_task), outcome)


class Faults(Case):
    def test_a_worker_killed_in_mid_run(self):
        data = make("random", 16 * FULL, 9)
        src, dst, back = self.file("in", data), self.file("st4", torvane(data)), self.file("back")
        pids = worker_pids()
        executing = "st4-decode"
        running = threading.Thread(target=lambda: decode_file(dst, back, client, 2))
        running.start()
        killed = False
        while running.is_alive() and not killed:
            for worker, keys in client.run(
                    lambda dask_worker: [t.key for t in dask_worker.state.executing]).items():
                if any(key.startswith(executing) for key in keys):
                    os.kill(pids[worker], signal.SIGKILL)
                    killed = True
                    break
        self.assertTrue(running.is_alive(), "the run ended before a worker could be killed")
        running.join()
        self.assertTrue(killed)
        self.assertSame(pathlib.Path(back).read_bytes(), data, "decode_file")
        client.wait_for_workers(2, timeout=60)

    def test_files_that_cannot_be_used(self):
        data = make("text", 3 * FULL, 4)
        # What each call reads: an input, a stream.
        given = {encode_file: self.file("in", data), decode_file: self.file("st4", torvane(data))}
        self.file("a file", b"")
        os.mkdir(self.work / "a directory")
        unwritable = self.work / "unwritable"
        os.mkdir(unwritable, 0o555)
        # Root writes in any directory that permissions alone protect.
        if os.geteuid() == 0:
            unwritable = pathlib.Path("/sys")
        for code, src in given.items():
            for why, source, output, error, named in [
                ("missing output directory", src, self.file("missing/out"), FileNotFoundError,
                 "output"),
                ("output directory a file", src, self.file("a file/out"), NotADirectoryError,
                 "output"),
                ("output directory not writable", src, str(unwritable / "out"), PermissionError,
                 "output"),
                ("output a directory", src, self.file("a directory"), IsADirectoryError, "output"),
                ("output the input", src, src, OSError, "output"),
                ("missing input", self.file("missing"), self.file("out"), FileNotFoundError,
                 "input"),
                ("input a directory", self.file("a directory"), self.file("out"),
                 IsADirectoryError, "input"),
            ]:
                with self.subTest(why, code=code.__name__):
                    before = pathlib.Path(src).read_bytes()
                    with distributed.get_task_stream(client) as tasks:
                        with self.assertRaises(error) as caught:
                            code(source, output, client, 1)
                    self.assertEqual(caught.exception.filename,
                                     output if named == "output" else source)
                    ran = [t["key"] for t in tasks.data if t["key"].startswith("st4-")]
                    self.assertEqual(ran, [], "blocks were coded")
                    self.assertFalse(os.path.exists(self.work / "out"))
                    self.assertSame(pathlib.Path(src).read_bytes(), before, "the input")
        # The output is refused before the stream is read, as mellick refuses it.
        bad = self.file("bad", b"\x16abc")
        self.assertEqual(subprocess.run([MELLICK, "-q", bad, bad], capture_output=True).returncode,
                         3)
        with self.assertRaises(OSError) as caught:
            decode_file(bad, bad, client)
        self.assertIn("output is the same file as the input", str(caught.exception))
        self.assertEqual(pathlib.Path(bad).read_bytes(), b"\x16abc")

    def test_arguments_refused(self):
        src = self.file("in", b"abracadabra")
        for why, args, text in [
            ("relative input", ("in", src), "src must be an absolute path"),
            ("relative output", (src, "out"), "dst must be an absolute path"),
            ("no blocks a task", (src, src + ".st4", None, 0), "blocks_per_task"),
            ("a fraction of a block", (src, src + ".st4", None, 1.5), "blocks_per_task"),
        ]:
            for code in (encode_file, decode_file):
                with self.subTest(why, code=code.__name__):
                    with self.assertRaises(ValueError) as caught:
                        code(*args)
                    self.assertIn(text, str(caught.exception))
        self.assertFalse(os.path.exists(src + ".st4"))


class Command(Case):
    def command(self, *args):
        return subprocess.run([*COMMAND, *args], capture_output=True, text=True)

    def test_encode_and_decode_on_the_scheduler(self):
        data = THREE[:2 * FULL + 11]
        src, dst, back = self.file("in", data), self.file("st4"), self.file("back")
        address = ["--scheduler", cluster.scheduler_address]
        done = self.command("encode", src, dst, *address, "--blocks-per-task", "2")
        self.assertEqual((done.returncode, done.stderr, done.stdout), (0, "", ""))
        self.assertSame(pathlib.Path(dst).read_bytes(), torvane(data), "encode")
        done = self.command("decode", dst, back, *address, "--progress")
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        self.assertIn("100% Completed", done.stdout)
        self.assertSame(pathlib.Path(back).read_bytes(), data, "decode")

    def test_a_cluster_of_its_own(self):
        src, dst = self.file("in", b"abracadabra"), self.file("st4")
        done = self.command("encode", src, dst)
        self.assertEqual((done.returncode, done.stderr), (0, ""))
        self.assertEqual(pathlib.Path(dst).read_bytes(), torvane(b"abracadabra"))

    def test_statuses_and_messages(self):
        src = self.file("in", THREE[:FULL + 7])
        stream = torvane(THREE[:FULL + 7])
        damaged = self.file("damaged", stream[:record(1) + 6])
        not_cyclic = self.file("not cyclic", b"\x03aabbbabbab")
        missing = self.file("missing")
        out = self.file("out")
        for args, status, message in [
            (["decode", damaged, out], 4, f"st4.distributed: {damaged}: damaged stream\n"),
            (["decode", not_cyclic, out], 4, f"st4.distributed: {not_cyclic}: contexts not cyclic\n"),
            (["encode", missing, out], 3, f"st4.distributed: {missing}: No such file or directory\n"),
            (["encode", src, f"{missing}/out"], 3,
             f"st4.distributed: {missing}/out: No such file or directory\n"),
            (["encode", src, src], 3, f"st4.distributed: {src}: output is the same file as the input\n"),
        ]:
            with self.subTest(args=args):
                done = self.command(*args, "--scheduler", cluster.scheduler_address)
                self.assertEqual((done.returncode, done.stderr), (status, message))

    def test_usage_errors(self):
        src = self.file("in", b"abracadabra")
        for args, reason in [
            ([], "the following arguments are required: direction, SRC, DST"),
            (["compress", src, src + ".st4"], "argument direction: invalid choice: 'compress'"),
            (["encode", src], "the following arguments are required: DST"),
            (["encode", src, src + ".st4", "--blocks-per-task", "0"],
             "argument --blocks-per-task: invalid block count '0'"),
            (["encode", src, src + ".st4", "--blocks-per-task", "x"],
             "argument --blocks-per-task: invalid block count 'x'"),
            (["encode", src, src + ".st4", "--threads", "2"], "unrecognized arguments: --threads 2"),
            (["encode", "in", src + ".st4"], "in: not an absolute path"),
            (["decode", src, "out"], "out: not an absolute path"),
        ]:
            with self.subTest(args=args):
                stderr = io.StringIO()
                with contextlib.redirect_stderr(stderr):
                    self.assertEqual(main(args), 5)
                first, second = stderr.getvalue().splitlines()
                self.assertTrue(first.startswith(f"st4.distributed: {reason}"), first)
                self.assertEqual(second, "Try 'python3 -m st4.distributed --help'.")
        self.assertFalse(os.path.exists(src + ".st4"))

    def test_a_signal_removes_the_output(self):
        data = make("random", 16 * FULL, 8)
        src, dst = self.file("st4", torvane(data)), self.file("back")
        pids = list(worker_pids().values())
        run = subprocess.Popen([*COMMAND, "decode", src, dst, "--scheduler",
                                cluster.scheduler_address, "--blocks-per-task", "1"],
                               stderr=subprocess.PIPE)
        try:
            while not client.run_on_scheduler(lambda dask_scheduler: any(
                    key.startswith("st4-decode") for key in dask_scheduler.tasks)):
                self.assertIsNone(run.poll(), "the run ended before its blocks were seen")
            # Stopped, the workers keep the run going until the signal is in.
            for pid in pids:
                os.kill(pid, signal.SIGSTOP)
            self.assertIsNone(run.poll(), "the run ended before the signal")
            run.send_signal(signal.SIGTERM)
            time.sleep(0.2)
        finally:
            for pid in pids:
                os.kill(pid, signal.SIGCONT)
        _, stderr = run.communicate(timeout=60)
        self.assertEqual(run.returncode, -signal.SIGTERM, stderr)
        self.assertFalse(os.path.exists(dst), "the output stayed")


class Readme(Case):
    def test_the_example(self):
        readme = (SOURCE / "docs" / "python.md").read_text()
        section = readme.split("\n## Past one machine\n", 1)[1].split("\n## ", 1)[0]
        found = re.search(r"```python\n(.*?)```\n.*?```\n(.*?)```", section, re.S)
        self.assertIsNotNone(found, "no example and output in the section")
        example, shown = found.groups()
        for placeholder in ("tcp://scheduler.example.org:8786", "/shared/st4"):
            self.assertIn(placeholder, example)
        example = example.replace("tcp://scheduler.example.org:8786", cluster.scheduler_address)
        example = example.replace("/shared/st4", str(self.work))
        done = subprocess.run([sys.executable, "-c", example], cwd=self.work, capture_output=True,
                              text=True)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.replace(str(self.work), "/shared/st4"), shown)


if __name__ == "__main__":
    unittest.main()
