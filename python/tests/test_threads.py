"""Python threads: the transforms run side by side with the GIL released, and
an object used by several threads at once serves them one at a time."""

import math
import os
import signal
import threading
import time
import unittest

import st4
from support import FULL, make


def side_by_side(jobs):
    """Runs the jobs in threads of their own, started together; their results."""
    results = [None] * len(jobs)
    start = threading.Barrier(len(jobs))

    def work(i):
        start.wait()
        results[i] = jobs[i]()

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(jobs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return results


def best(runs, call):
    times = []
    for _ in range(runs):
        begin = time.perf_counter()
        call()
        times.append(time.perf_counter() - begin)
    return min(times)


class GilRelease(unittest.TestCase):
    def test_threads_transform_side_by_side(self):
        cpus = len(os.sched_getaffinity(0))
        if cpus < 2:
            self.skipTest(f"this process may use {cpus} CPU, and threads need two to gain")
        k = min(4, cpus)
        # 4 threads at least twice as fast as 1, 2 threads 1.33 times: well
        # under what free threads reach, well over what a held GIL allows.
        needed = 1 + (k - 1) / 3
        inputs = [make("text", 4 * FULL, seed) for seed in range(k)]
        streams = [st4.encode(data) for data in inputs]
        blocks = [st4.Encoder(FULL).encode_block(data[:FULL]) for data in inputs]
        decoder = [st4.Decoder(FULL) for _ in range(k)]

        def stream_decode(stream):
            decoder = st4.StreamDecoder()
            return decoder.decode(stream) + decoder.finish()

        calls = [
            ("decode", lambda i: st4.decode(streams[i]), inputs),
            ("encode", lambda i: st4.encode(inputs[i]), streams),
            ("StreamDecoder", lambda i: stream_decode(streams[i]), inputs),
            ("Decoder.decode_block", lambda i: decoder[i].decode_block(*blocks[i]),
             [data[:FULL] for data in inputs]),
        ]
        for name, call, expected in calls:
            with self.subTest(name):
                # Enough rounds that each thread works a tenth of a second.
                once = best(1, lambda: call(0))
                rounds = max(1, math.ceil(0.1 / once))
                jobs = [lambda i=i: [call(i) for _ in range(rounds)][-1] for i in range(k)]
                self.assertEqual(side_by_side(jobs), expected)
                # Another process on these CPUs can slow a run down; a held GIL
                # fails every try.
                for _ in range(3):
                    alone = best(3, lambda: [job() for job in jobs])
                    together = best(3, lambda: side_by_side(jobs))
                    if alone / together >= needed:
                        break
                self.assertGreaterEqual(
                    alone / together, needed,
                    f"{k} threads took {together:.3f} s, one thread {alone:.3f} s for the same")

    def test_threads_sharing_one_object(self):
        # Each thread's block differs, so a context used by two threads at once
        # would hand one of them back the other's bytes or garbage.
        blocks = [make(kind, FULL // 2, seed) for seed, kind in enumerate(["text", "runs"] * 2)]
        encoder, decoder = st4.Encoder(FULL), st4.Decoder(FULL)
        sorted_blocks = [encoder.encode_block(block) for block in blocks]

        def work(i):
            for _ in range(8):
                if encoder.encode_block(blocks[i]) != sorted_blocks[i]:
                    return "Encoder gave another block"
                if decoder.decode_block(*sorted_blocks[i]) != blocks[i]:
                    return "Decoder gave another block"
            return "same"

        jobs = [lambda i=i: work(i) for i in range(len(blocks))]
        self.assertEqual(side_by_side(jobs), ["same"] * len(blocks))


class Fork(unittest.TestCase):
    def test_child_frees_a_stream_with_workers(self):
        # The child inherits the encoder but not its workers: deleting it must
        # not wait for them, and using it fails at once; new objects work.
        data = make("text", 3 * FULL + 7, 3)
        encoder = st4.StreamEncoder(threads=4)
        head = encoder.encode(data[: 2 * FULL + 100])
        pid = os.fork()
        if pid == 0:
            status = 1
            try:
                signal.alarm(20)  # a hang ends the child by SIGALRM
                try:
                    encoder.encode(data)
                    status = 2
                except ValueError:
                    del encoder
                    fresh = st4.StreamEncoder(threads=4)
                    status = 0 if fresh.encode(data) + fresh.flush() == st4.encode(data) else 3
            finally:
                os._exit(status)
        _, status = os.waitpid(pid, 0)
        self.assertFalse(os.WIFSIGNALED(status), f"the child ended by signal {os.WTERMSIG(status)}")
        self.assertEqual(os.WEXITSTATUS(status), 0)
        self.assertEqual(head + encoder.encode(data[2 * FULL + 100 :]) + encoder.flush(),
                         st4.encode(data))


if __name__ == "__main__":
    unittest.main()
