#!/usr/bin/python3
"""Throughput of st4.distributed on a LocalCluster of k worker processes (one
thread each), beside torvane -Tk and mellick -Tk and the bound of k
independent -T1 processes, each on a k-th of the same input (whole blocks),
all through files in TMPDIR; a table and a plot.

usage: PYTHONPATH=build/release/python bench/distributed_bench.py

For each k the cluster is started once and warmed up; then every round runs
each configuration once, in turn, so that the load of the shared machine
falls on all of them alike; figures are medians of the rounds, MB/s with
1 MB = 10^6 bytes. Every output is compared with torvane's stream or the
input once. encode_file and decode_file run at each task size of TASKS for
k in SWEEP, and at BLOCKS_PER_TASK for the other k.

Environment:
  BUILD     build tree holding torvane and mellick (default build/release)
  CORPUS    corpus directory (default bench/corpus; bench/corpus.sh makes it);
            the input is its files over and over
  SIZE_MIB  least input in MiB (default 1024)
  WORKERS   worker counts (default "1 2 4 8")
  TASKS     blocks per task of the sweep (default "1 4 8 16 64")
  SWEEP     worker counts that run the sweep (default "4 8")
  ROUNDS    rounds (default 3)
  TMPDIR    where the files go (default /dev/shm, which keeps disks out)
  OUT       where the table distributed.txt goes (default build/bench/distributed)
  PLOT      PNG (default OUT/distributed.png); needs python3-matplotlib
Needs Debian's python3-distributed, for the interpreter that the module in
PYTHONPATH was built for.
"""

import filecmp
import logging
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

import distributed

import st4
from st4.distributed import BLOCKS_PER_TASK, decode_file, encode_file

ROOT = pathlib.Path(__file__).resolve().parents[1]


def setting(name, default):
    return os.environ.get(name) or default


def numbers(name, default):
    return [int(n) for n in setting(name, default).split()]


def load():
    return (f"load average: {' '.join(open('/proc/loadavg').read().split()[:3])} "
            f"({os.cpu_count()} CPUs)")


def make_input(corpus, path, least):
    files = sorted(p for p in corpus.iterdir() if p.is_file())
    if not files:
        sys.exit(f"distributed_bench.py: no corpus in {corpus}: make it with bench/corpus.sh")
    with open(path, "wb") as out:
        while out.tell() < least:
            for f in files:
                out.write(f.read_bytes())
    return os.path.getsize(path)


def timed(call):
    begin = time.perf_counter()
    call()
    return time.perf_counter() - begin


def program(path, threads, src, dst):
    subprocess.run([path, "-q", "-T", str(threads), src, dst], check=True)


def independent(path, pieces, outputs):
    """k -T1 processes at once, one on each piece."""
    running = [subprocess.Popen([path, "-q", "-T1", p, o]) for p, o in zip(pieces, outputs)]
    if any(r.wait() for r in running):
        sys.exit(f"distributed_bench.py: {path} -T1 failed beside others")


def split(src, k, work, torvane):
    """src cut into k pieces of whole blocks, and their streams."""
    size = os.path.getsize(src)
    blocks = -(-size // st4.BLOCK_SIZE)
    pieces, streams = [], []
    with open(src, "rb") as f:
        for i in range(k):
            first, end = i * blocks // k, (i + 1) * blocks // k
            piece = f"{work}/piece.{i}"
            with open(piece, "wb") as out:
                f.seek(first * st4.BLOCK_SIZE)
                out.write(f.read((end - first) * st4.BLOCK_SIZE))
            subprocess.run([torvane, "-q", "-T8", piece, piece + ".st4"], check=True)
            pieces.append(piece)
            streams.append(piece + ".st4")
    return pieces, streams


def same(a, b, what):
    if not filecmp.cmp(a, b, shallow=False):
        sys.exit(f"distributed_bench.py: {what} differs")


def measure(k, configs, rounds):
    """Runs each (name, call, check) once a round, in turn; the median time
    of each name. check runs after the first call."""
    times = {name: [] for name, _, _ in configs}
    for r in range(rounds):
        for name, call, check in configs:
            times[name].append(timed(call))
            if r == 0 and check:
                check()
    return {name: statistics.median(t) for name, t in times.items()}


def draw(rows, png, title):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    from matplotlib.ticker import ScalarFormatter

    fig, axes = plt.subplots(1, 2, figsize=(12, 5.5), sharex=True)
    for ax, (direction, prog) in zip(axes, [("encode", "torvane"), ("decode", "mellick")]):
        for label, style in [(f"{direction}_file, best task size", "o-"),
                             (f"{prog} -Tk", "s--"),
                             (f"k {prog} -T1 processes on k pieces", "^:")]:
            points = sorted((k, v) for (d, k, name), v in rows.items()
                            if d == direction and name == label)
            if points:
                ax.plot(*zip(*points), style, label=label)
        ks = sorted({k for _, k, _ in rows})
        base = rows.get((direction, 1, f"{direction}_file, best task size"))
        if base:
            ax.plot(ks, [base * k for k in ks], color="gray", linestyle="--", linewidth=0.8,
                    label=f"{direction}_file at 1 worker, times k")
        ax.set_xscale("log", base=2)
        ax.set_yscale("log", base=2)
        ax.set_xticks(ks, [str(k) for k in ks])
        ax.yaxis.set_major_formatter(ScalarFormatter())
        ax.set_xlabel("k: worker processes, threads, processes")
        ax.set_ylabel("MB/s")
        ax.set_title(direction)
        ax.grid(True, which="both", alpha=0.3)
        ax.legend(fontsize=8, loc="upper left")
    fig.suptitle(title, fontsize=10)
    fig.tight_layout()
    fig.savefig(png, dpi=100)


def main():
    build = pathlib.Path(setting("BUILD", ROOT / "build" / "release"))
    torvane, mellick = str(build / "torvane"), str(build / "mellick")
    corpus = pathlib.Path(setting("CORPUS", ROOT / "bench" / "corpus"))
    workers = numbers("WORKERS", "1 2 4 8")
    tasks = numbers("TASKS", "1 4 8 16 64")
    sweep = numbers("SWEEP", "4 8")
    rounds = int(setting("ROUNDS", "3"))
    out_dir = pathlib.Path(setting("OUT", ROOT / "build" / "bench" / "distributed"))
    out_dir.mkdir(parents=True, exist_ok=True)
    png = pathlib.Path(setting("PLOT", out_dir / "distributed.png"))
    table = out_dir / "distributed.txt"
    work = tempfile.mkdtemp(dir=setting("TMPDIR", "/dev/shm"))
    src, stream = f"{work}/in", f"{work}/in.st4"
    size = make_input(corpus, src, int(setting("SIZE_MIB", "1024")) * 1048576)
    subprocess.run([torvane, "-q", "-T8", src, stream], check=True)
    out, back = f"{work}/out.st4", f"{work}/out"
    mbs = lambda seconds: size / seconds / 1e6  # noqa: E731

    lines = []

    def say(text):
        print(text, flush=True)
        lines.append(text)

    say(f"st4.distributed on a LocalCluster of k workers (one thread each) against the programs:")
    say(f"{size} bytes (the files of {corpus} over and over) in {work}; median of {rounds} rounds, "
        f"MB/s with 1 MB = 10^6 bytes")
    say(f"{time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())}, {os.cpu_count()} CPUs, "
        f"distributed {distributed.__version__}, st4 {st4.__version__}")
    rows = {}
    try:
        for k in workers:
            say(load())
            pieces, streams = split(src, k, work, torvane)
            outputs = [p + ".out" for p in pieces]
            sizes = tasks if k in sweep else [BLOCKS_PER_TASK]
            with distributed.LocalCluster(n_workers=k, threads_per_worker=1, processes=True,
                                          dashboard_address=":0",
                                          silence_logs=logging.ERROR) as cluster, \
                    distributed.Client(cluster) as client:
                encode_file(src, out, client)
                configs = [
                    ("torvane -Tk", lambda: program(torvane, k, src, out),
                     lambda: same(out, stream, f"torvane -T{k}")),
                    ("mellick -Tk", lambda: program(mellick, k, stream, back),
                     lambda: same(back, src, f"mellick -T{k}")),
                    ("torvane bound", lambda: independent(torvane, pieces, outputs), None),
                    ("mellick bound", lambda: independent(mellick, streams, outputs), None),
                ]
                for n in sizes:
                    configs += [
                        (f"encode {n}", lambda n=n: encode_file(src, out, client, n),
                         lambda n=n: same(out, stream, f"encode_file, {k} workers, {n} a task")),
                        (f"decode {n}", lambda n=n: decode_file(stream, back, client, n),
                         lambda n=n: same(back, src, f"decode_file, {k} workers, {n} a task")),
                    ]
                medians = measure(k, configs, rounds)
            for p in pieces + streams + outputs:
                os.unlink(p)
            for direction, prog in [("encode", "torvane"), ("decode", "mellick")]:
                best = min(sizes, key=lambda n: medians[f"{direction} {n}"])
                rows[direction, k, f"{direction}_file, best task size"] = mbs(
                    medians[f"{direction} {best}"])
                rows[direction, k, f"{prog} -Tk"] = mbs(medians[f"{prog} -Tk"])
                rows[direction, k, f"k {prog} -T1 processes on k pieces"] = mbs(
                    medians[f"{prog} bound"])
                swept = "  ".join(f"{n}: {mbs(medians[f'{direction} {n}']):6.1f}" for n in sizes)
                say(f"k={k} {direction}: {prog} -T{k} {mbs(medians[f'{prog} -Tk']):6.1f}  "
                    f"bound {mbs(medians[f'{prog} bound']):6.1f}  {direction}_file by blocks a "
                    f"task {swept}  (best {best})")
        say(load())
    finally:
        for f in (src, stream, out, back):
            if os.path.exists(f):
                os.unlink(f)
        os.rmdir(work)
    say("")
    say(f"{'':8} {'k':>2} {'best':>8} {'program':>8} {'bound':>8} {'speedup':>8} {'/program':>8}"
        f" {'/bound':>8}")
    for direction, prog in [("encode", "torvane"), ("decode", "mellick")]:
        one = rows.get((direction, 1, f"{direction}_file, best task size"))
        for k in workers:
            best = rows[direction, k, f"{direction}_file, best task size"]
            p = rows[direction, k, f"{prog} -Tk"]
            b = rows[direction, k, f"k {prog} -T1 processes on k pieces"]
            say(f"{direction:8} {k:>2} {best:8.1f} {p:8.1f} {b:8.1f} "
                f"{best / one if one else float('nan'):8.2f} {best / p:8.2f} {best / b:8.2f}")
    table.write_text("\n".join(lines) + "\n")
    draw(rows, png, f"st4.distributed on a LocalCluster, {size >> 20} MiB, {os.cpu_count()} CPUs, "
         f"{time.strftime('%Y-%m-%d', time.gmtime())}")
    print(f"table: {table}\nplot: {png}")


if __name__ == "__main__":
    main()
