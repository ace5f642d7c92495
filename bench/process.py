#!/usr/bin/python3
"""Times torvane and mellick as whole processes: wall times through hyperfine
(warm-up, repetitions, medians, JSON export), MB/s of the median (1 MB = 10^6
bytes, input bytes for torvane and restored bytes for mellick), and peak
resident memory of one checked run of each setting (GNU time).

usage: bench/process.sh [--scaling | --alone | --made | --plot JSON | FILE...]
  (none)     each file of the real corpus, at -T1 and -T0, after checking that
             -T8 writes the same bytes as -T1 and that mellick restores the file
  FILE...    the same for the files given
  --scaling  threads: an input of at least SCALE_MIB MiB made of the corpus
             files over and over, through files and through pipes (cat | prog |
             cat), for each count of THREADS on all cores, and for 1 and 2
             threads with the whole pipeline pinned to cores 0 and 1 as a
             two-core machine runs it; beside each count k the bound: k -T1
             processes at once through files, their aggregate MB/s (k outputs in
             TMPDIR at a time); every output compared with the -T1 output; a
             table, its JSON and a plot of MB/s and speedup (PLOT)
  --alone    torvane -T1 through files beside the forward transform alone on
             the same input (bench/sortfile: the sorts of its blocks in memory,
             one thread, timed by itself): the --scaling input, RUNS rounds of
             one run of each after WARMUP rounds, their medians and torvane's
             speed as a share of the transform's
  --plot JSON  draws PLOT again from the JSON that --scaling wrote beside its
             plot, measuring nothing
  --made     generated data of each kind at 2 MiB and 64 MiB, the time of 64 MiB
             against 2 MiB, and peak RSS on a LARGE MiB stream through a pipe
The hyperfine JSON of each measurement goes to OUT as MODE-NNN.json.
Environment:
  BUILD      build tree with torvane, mellick and bench/makedata (default
             build/bench, made by the bench preset)
  CORPUS     corpus directory (default bench/corpus; bench/corpus.sh makes it)
  RUNS       timed runs per figure (default 5), after WARMUP runs (default 1)
  TMPDIR     where inputs and outputs go (default /dev/shm, which keeps disks
             out of the figures)
  OUT        where the tables and hyperfine's JSON go (default build/bench/process)
  SCALE_MIB  least input of --scaling in MiB (default 256)
  THREADS    thread counts of --scaling (default "1 2 4 8 15 0"; 0 = automatic)
  PLOT       PNG of --scaling (default OUT/scaling.png) and of --plot (default
             the JSON with .png); needs python3-matplotlib
  LARGE      MiB of the --made long-stream memory check (default 1024; 0 skips it)
  KINDS      kinds of --made (default "text binary runs random")
Needs hyperfine and time (Debian hyperfine, time) and, for the plot,
python3-matplotlib.
"""
import filecmp
import json
import os
import pathlib
import shlex
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent


def setting(name, default):
    return os.environ.get(name) or default


def fail(message):
    sys.exit(f"process.py: {message}")


class Bench:
    def __init__(self):
        self.build = pathlib.Path(setting("BUILD", ROOT / "build" / "bench"))
        self.corpus = pathlib.Path(setting("CORPUS", ROOT / "bench" / "corpus"))
        self.runs = int(setting("RUNS", "5"))
        self.warmup = int(setting("WARMUP", "1"))
        self.out = pathlib.Path(setting("OUT", ROOT / "build" / "bench" / "process"))
        self.torvane = self.build / "torvane"
        self.mellick = self.build / "mellick"
        self.makedata = self.build / "bench" / "makedata"
        for p in (self.torvane, self.mellick):
            if not os.access(p, os.X_OK):
                fail(f"no {p} (cmake --preset bench && cmake --build --preset bench)")
        if not shutil.which("hyperfine") or not os.access("/usr/bin/time", os.X_OK):
            fail("needs hyperfine and /usr/bin/time (Debian packages hyperfine, time)")
        os.environ["TMPDIR"] = setting("TMPDIR", "/dev/shm")
        self.out.mkdir(parents=True, exist_ok=True)
        self.work = pathlib.Path(tempfile.mkdtemp())
        self.exports = 0
        self.mode = "files"

    def time(self, commands):
        """hyperfine over {name: shell command}, one after the other: name ->
        (median seconds, every run's seconds). Each command runs under bash
        with pipefail, so a failing program inside a pipe fails the run."""
        self.exports += 1
        export = self.out / f"{self.mode}-{self.exports:03d}.json"
        argv = ["hyperfine", "--style", "basic", "--shell", "bash", "--runs", str(self.runs),
                "--warmup", str(self.warmup), "--export-json", str(export)]
        for name, command in commands.items():
            argv += ["--command-name", name, "set -o pipefail; " + command]
        subprocess.run(argv, check=True, stdout=sys.stderr)
        with open(export) as f:
            results = json.load(f)["results"]
        return {name: (r["median"], r["times"]) for name, r in zip(commands, results)}

    def peak(self, argvs, stdin=None, stdout=None, of=0):
        """Runs the pipeline of argvs once, standard input from the file
        stdin, standard output of the last to the file stdout; fails on any
        non-zero status, else returns the peak resident memory in KiB of
        argvs[of]. That comes from GNU time rather than from the rusage that
        wait4 hands this process: Linux carries a process's high-water mark
        across exec, so a child forked from Python would count Python's own
        resident memory too (some 14 MiB, as much as torvane's)."""
        report = self.work / "peak"
        argvs = [["/usr/bin/time", "-f", "%M", "-o", report] + argv if i == of else argv
                 for i, argv in enumerate(argvs)]
        source = open(stdin, "rb") if stdin else subprocess.DEVNULL
        sink = open(stdout, "wb") if stdout else subprocess.DEVNULL
        procs, previous = [], source
        for i, argv in enumerate(argvs):
            p = subprocess.Popen([str(a) for a in argv], stdin=previous, stderr=subprocess.DEVNULL,
                                 stdout=sink if i == len(argvs) - 1 else subprocess.PIPE)
            if previous is not source:
                previous.close()
            previous = p.stdout
            procs.append(p)
        for p, argv in zip(procs, argvs):
            if p.wait() != 0:
                fail(f"{shell(argv)} exited with status {p.returncode}")
        for f in (source, sink):
            if f is not subprocess.DEVNULL:
                f.close()
        return int(report.read_text().split()[-1])

    def same(self, a, b, what):
        if not filecmp.cmp(a, b, shallow=False):
            fail(f"{what}: {b} differs from {a}")


def load():
    return f"load average: {' '.join(open('/proc/loadavg').read().split()[:3])} ({os.cpu_count()} CPUs)"


def mbs(size, secs):
    return size / secs / 1e6


def pinned(pin, argv):
    return (["taskset", "-c", pin] if pin else []) + [str(a) for a in argv]


def shell(argv):
    return " ".join(shlex.quote(str(a)) for a in argv)


def corpus_files(b):
    files = sorted(p for p in b.corpus.iterdir() if p.is_file()) if b.corpus.is_dir() else []
    if not files:
        fail(f"no corpus in {b.corpus}: make it with bench/corpus.sh {b.corpus}, or set CORPUS")
    return files


def per_file(b, files):
    lines = [f"whole processes on files in {os.environ['TMPDIR']}, median of {b.runs} runs after "
             f"{b.warmup} warm-up (hyperfine); MB/s with 1 MB = 10^6 bytes;",
             "peak RSS in KiB at -T1; each file checked: -T8 output = -T1 output, mellick restores it",
             load(),
             f"{'input':20} {'bytes':>9} {'torvane':>9} {'T0':>9} {'peak':>8} {'mellick':>9} "
             f"{'T0':>9} {'peak':>8}"]
    print("\n".join(lines), flush=True)
    results = []
    w = b.work
    for f in files:
        data = w / "in"
        shutil.copyfile(f, data)
        size = data.stat().st_size
        st4, back = w / "st4.1", w / "back"
        tpeak = b.peak([[b.torvane, "-T1", data, st4]])
        b.peak([[b.torvane, "-T8", data, w / "st4.8"]])
        b.same(st4, w / "st4.8", f"{f.name}: torvane -T8 against -T1")
        mpeak = b.peak([[b.mellick, "-T1", st4, back]])
        b.same(data, back, f"{f.name}: mellick -T1")
        b.peak([[b.mellick, "-T8", st4, back]])
        b.same(data, back, f"{f.name}: mellick -T8")
        t = b.time({f"torvane -T{n}": shell([b.torvane, f"-T{n}", data, w / "out"]) for n in (1, 0)} |
                   {f"mellick -T{n}": shell([b.mellick, f"-T{n}", st4, w / "out"]) for n in (1, 0)})
        speed = {name: mbs(size, secs) for name, (secs, _) in t.items()}
        results.append({"file": f.name, "bytes": size, "MB/s": speed,
                        "peak_kib": {"torvane -T1": tpeak, "mellick -T1": mpeak},
                        "seconds": {name: times for name, (_, times) in t.items()}})
        line = (f"{f.name:20} {size:9d} {speed['torvane -T1']:9.1f} {speed['torvane -T0']:9.1f} "
                f"{tpeak:8d} {speed['mellick -T1']:9.1f} {speed['mellick -T0']:9.1f} {mpeak:8d}")
        lines.append(line)
        print(line, flush=True)
    lines.append(load())
    print(lines[-1])
    (b.out / "files.txt").write_text("\n".join(lines) + "\n")
    with open(b.out / "files.json", "w") as out:
        json.dump({"runs": b.runs, "warmup": b.warmup, "results": results}, out, indent=1)


def scaling_input(b):
    """The --scaling input in the work directory: the corpus files over and
    over, SCALE_MIB MiB or a little more."""
    files = corpus_files(b)
    big = b.work / "big"
    least = int(setting("SCALE_MIB", "256")) * 1048576
    with open(big, "wb") as out:
        while out.tell() < least:
            for f in files:
                with open(f, "rb") as data:
                    shutil.copyfileobj(data, out)
    return big


def alone(b):
    sortfile = b.build / "bench" / "sortfile"
    if not os.access(sortfile, os.X_OK):
        fail(f"no {sortfile}")
    big = scaling_input(b)
    size = big.stat().st_size
    out = b.work / "out"
    ref = b.work / "ref"
    b.peak([[b.torvane, "-T0", big, ref]])
    lines = [f"torvane -T1 {big.name} out against the forward transform alone (bench/sortfile) on "
             f"{size} bytes in {os.environ['TMPDIR']};",
             f"{b.runs} rounds of one run of each after {b.warmup} warm-up rounds; torvane's wall "
             "time, the transform's own clock; MB/s with 1 MB = 10^6 bytes", load()]
    sorts, runs = [], []
    for r in range(b.warmup + b.runs):
        sorted_for = float(subprocess.run([str(sortfile), str(big)], check=True, text=True,
                                          stdout=subprocess.PIPE).stdout)
        start = time.perf_counter()
        subprocess.run([str(b.torvane), "-q", "-T1", str(big), str(out)], check=True)
        ran = time.perf_counter() - start
        b.same(ref, out, "torvane -T1 against -T0")
        if r >= b.warmup:
            sorts.append(sorted_for)
            runs.append(ran)
            print(f"round {r - b.warmup + 1}: transform {sorted_for:.3f} s, torvane {ran:.3f} s, "
                  f"{sorted_for / ran:.3f}", flush=True)
    sort, run = statistics.median(sorts), statistics.median(runs)
    shares = sorted(s / r for s, r in zip(sorts, runs))
    lines += [f"transform alone {sort:.3f} s  {mbs(size, sort):7.1f} MB/s",
              f"torvane -T1     {run:.3f} s  {mbs(size, run):7.1f} MB/s",
              f"share {sort / run:.3f} (rounds {shares[0]:.3f} to {shares[-1]:.3f})", load()]
    print("\n".join(lines[3:]))
    (b.out / "alone.txt").write_text("\n".join(lines) + "\n")
    with open(b.out / "alone.json", "w") as f:
        json.dump({"bytes": size, "runs": b.runs, "warmup": b.warmup, "transform_s": sorts,
                   "torvane_s": runs}, f, indent=1)


def scaling(b):
    threads = setting("THREADS", "1 2 4 8 15 0").split()
    plot = pathlib.Path(setting("PLOT", b.out / "scaling.png"))
    w = b.work
    big = scaling_input(b)
    size = big.stat().st_size
    st4 = w / "big.st4"
    b.peak([[b.torvane, "-T1", big, st4]])
    b.peak([[b.mellick, "-T1", st4, w / "out"]])
    b.same(big, w / "out", "mellick -T1 on the scaling input")
    cpu = next((line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo")
                if line.startswith("model name")), "")
    head = [f"thread scaling: {size} bytes (the corpus files of {b.corpus} over and over), in "
            f"{os.environ['TMPDIR']};",
            f"median of {b.runs} runs after {b.warmup} warm-up (hyperfine), MB/s with 1 MB = 10^6 "
            "bytes, speedup against -T1 of the same mode,",
            "peak RSS in KiB; pinned: the whole pipeline on cores 0,1 (taskset -c 0,1); bound: k -T1 "
            "processes at once, aggregate MB/s",
            f"{time.strftime('%Y-%m-%d %H:%M', time.gmtime())} UTC, {os.cpu_count()} CPUs, {cpu}",
            load(),
            f"{'program':8} {'pinned':6} {'T':6} {'files':>9} {'speedup':>7} {'peak':>9} "
            f"{'pipes':>9} {'speedup':>7} {'peak':>9} {'bound':>9} {'speedup':>7}"]
    print("\n".join(head), flush=True)
    lines, rows = list(head), []
    for prog in ("torvane", "mellick"):
        exe = getattr(b, prog)
        source, ref = (big, st4) if prog == "torvane" else (st4, big)
        for pin in ("", "0,1"):
            base = {}
            for t in threads:
                if pin and t not in ("1", "2"):
                    continue
                out = w / "out"
                fpeak = b.peak([pinned(pin, [exe, f"-T{t}", source, out])])
                b.same(ref, out, f"{prog} -T{t} through files")
                ppeak = b.peak([pinned(pin, ["cat"]), pinned(pin, [exe, f"-T{t}"]),
                                pinned(pin, ["cat"])], stdin=source, stdout=out, of=1)
                b.same(ref, out, f"{prog} -T{t} through pipes")
                commands = {
                    "files": shell(pinned(pin, [exe, f"-T{t}", source, out])),
                    "pipes": f"{shell(pinned(pin, ['cat', source]))} | "
                             f"{shell(pinned(pin, [exe, f'-T{t}']))} | {shell(pinned(pin, ['cat']))} "
                             f"> {shlex.quote(str(out))}"}
                # -T0 picks its own count, so it has neither a bound nor a place
                # on the thread axis.
                k = int(t)
                if k:
                    one = shell(pinned(pin, [exe, "-T1", source]))
                    commands["bound"] = (f"pids=(); for i in $(seq {k}); do {one} "
                                         f"{shlex.quote(str(w))}/bound.$i & pids+=($!); done; "
                                         'for p in "${pids[@]}"; do wait $p || exit 1; done')
                measured = b.time(commands)
                if k:
                    for i in range(1, k + 1):
                        b.same(ref, w / f"bound.{i}", f"{prog} -T1 beside {k - 1} others")
                        (w / f"bound.{i}").unlink()
                speed = {mode: mbs(size, secs) for mode, (secs, _) in measured.items()}
                if k:
                    speed["bound"] *= k
                if t == "1":
                    base = dict(speed)
                row = {"program": prog, "pinned": pin or "no", "threads": k, "MB/s": speed,
                       "speedup": {m: speed[m] / base["files" if m == "bound" else m] for m in speed},
                       "peak_kib": {"files": fpeak, "pipes": ppeak},
                       "seconds": {m: times for m, (_, times) in measured.items()}}
                rows.append(row)
                bound = (f"{speed['bound']:9.1f} {row['speedup']['bound']:7.2f}" if k
                         else f"{'-':>9} {'-':>7}")
                line = (f"{prog:8} {pin or 'no':6} {t:6} {speed['files']:9.1f} "
                        f"{row['speedup']['files']:7.2f} {fpeak:9d} {speed['pipes']:9.1f} "
                        f"{row['speedup']['pipes']:7.2f} {ppeak:9d} {bound}")
                lines.append(line)
                print(line, flush=True)
    lines.append(load())
    print(lines[-1])
    table = plot.with_suffix(".txt")
    table.write_text("\n".join(lines) + "\n")
    title = (f"{cpu}, {os.cpu_count()} CPUs, {size / 1e6:.0f} MB in {os.environ['TMPDIR']}, "
             f"{time.strftime('%Y-%m-%d', time.gmtime())}, median of {b.runs}")
    with open(plot.with_suffix(".json"), "w") as out:
        json.dump({"bytes": size, "runs": b.runs, "warmup": b.warmup, "cpus": os.cpu_count(),
                   "cpu": cpu, "title": title, "head": head, "rows": rows}, out, indent=1)
    drawn = draw(rows, plot, title)
    print(f"table: {table}" + (f"\nplot: {plot}" if drawn else ""))


def draw(rows, png, title):
    """MB/s against threads, one panel per program: through files, through
    pipes, the bound of k independent processes, and k times -T1 through
    files; on the right axis the speedup over -T1 through files. False
    where matplotlib is missing."""
    try:
        import matplotlib
    except ImportError:
        print("process.py: no plot: needs python3-matplotlib", file=sys.stderr)
        return False
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    colors = {"torvane": "#1f5fbf", "mellick": "#c0392b"}
    fig, axes = plt.subplots(1, 2, figsize=(12, 5.4))
    for ax, prog in zip(axes, ("torvane", "mellick")):
        mine = [r for r in rows if r["program"] == prog and r["threads"]]
        free = sorted((r for r in mine if r["pinned"] == "no"), key=lambda r: r["threads"])
        two = sorted((r for r in mine if r["pinned"] != "no"), key=lambda r: r["threads"])
        if not free:
            continue
        c = colors[prog]
        x = [r["threads"] for r in free]
        base = next(r["MB/s"]["files"] for r in free if r["threads"] == 1)
        ax.plot(x, [base * k for k in x], color="gray", linestyle=":", label="k times -T1 (ideal)")
        ax.plot(x, [r["MB/s"]["bound"] for r in free], color=c, linestyle="--", marker="s",
                markersize=4, alpha=0.6, label="bound: k processes of -T1 at once")
        ax.plot(x, [r["MB/s"]["files"] for r in free], color=c, marker="o",
                label=f"{prog} -Tk, files")
        ax.plot(x, [r["MB/s"]["pipes"] for r in free], color=c, marker="^", linestyle="-.",
                alpha=0.8, label=f"{prog} -Tk, pipes (cat | prog | cat)")
        if two:
            ax.scatter([r["threads"] for r in two], [r["MB/s"]["files"] for r in two],
                       facecolors="none", edgecolors="black", s=80, zorder=4,
                       label="files, pinned to 2 cores")
        for r in free:
            ax.annotate(f"{r['MB/s']['files']:.0f}", (r["threads"], r["MB/s"]["files"]),
                        textcoords="offset points", xytext=(4, -12), fontsize=8, color=c)
        top = max(max(r["MB/s"][m] for m in ("files", "pipes", "bound")) for r in free)
        ax.set_ylim(0, 1.1 * top)
        ax.set_xlim(0, max(x) + 1)
        ax.set_xticks(x)
        ax.set_xlabel("threads (-T) or processes (k)")
        ax.set_ylabel("MB/s (10^6 bytes a second)")
        ax.set_title(prog)
        ax.grid(alpha=0.3)
        right = ax.secondary_yaxis("right", functions=(lambda y, b=base: y / b,
                                                        lambda s, b=base: s * b))
        right.set_ylabel("speedup over -T1 through files")
        ax.legend(fontsize=8, loc="upper left")
    fig.suptitle("Whole processes, threads against MB/s\n" + title, fontsize=10)
    fig.tight_layout()
    fig.savefig(png, dpi=110)
    plt.close(fig)
    return True


def made(b):
    if not os.access(b.makedata, os.X_OK):
        fail(f"no {b.makedata}")
    kinds = setting("KINDS", "text binary runs random").split()
    large = int(setting("LARGE", "1024"))
    w = b.work
    lines = [f"whole processes on generated data in {os.environ['TMPDIR']}, -T1, median of {b.runs} "
             "runs (hyperfine); MB/s with 1 MB = 10^6 bytes; peak RSS in KiB", load(),
             f"{'input':16} {'bytes':>10} {'torvane':>9} {'peak':>8} {'mellick':>9} {'peak':>8}"]
    print("\n".join(lines), flush=True)
    times = {}
    for kind in kinds:
        for mib in (2, 64):
            data, st4, out = w / "in", w / "st4", w / "out"
            with open(data, "wb") as f:
                subprocess.run([b.makedata, kind, str(mib * 1048576)], stdout=f, check=True)
            tpeak = b.peak([[b.torvane, "-T1", data, st4]])
            mpeak = b.peak([[b.mellick, "-T1", st4, out]])
            b.same(data, out, f"mellick on {kind} {mib} MiB")
            t = b.time({"torvane": shell([b.torvane, "-T1", data, out]),
                        "mellick": shell([b.mellick, "-T1", st4, out])})
            times[kind, mib] = (t["torvane"][0], t["mellick"][0])
            size = mib * 1048576
            line = (f"{kind + f' {mib} MiB':16} {size:10d} {mbs(size, t['torvane'][0]):9.1f} "
                    f"{tpeak:8d} {mbs(size, t['mellick'][0]):9.1f} {mpeak:8d}")
            lines.append(line)
            print(line, flush=True)
    lines += ["", "linearity: time of 64 MiB over time of 2 MiB (32 is linear for the work per "
              "byte);", "fixed: the cost of a run that does not grow with the input, from t = "
              "fixed + 32 blocks * block"]

    def line(a, one):
        fixed = (32 * one - a) / 31
        return f"{a / one:6.1f}  fixed {1000 * fixed:5.1f} ms  block {1000 * (one - fixed):6.2f} ms"
    for kind in kinds:
        (f2, i2), (f64, i64) = times[kind, 2], times[kind, 64]
        lines.append(f"{kind:8} torvane {line(f64, f2)}   mellick {line(i64, i2)}")
    if large > 0:
        lines += ["", f"peak RSS on a {large} MiB text stream through a pipe, -T1 (flat means "
                  "no growth with length)"]
        make = [b.makedata, "text", str(large * 1048576)]
        lines.append(f"torvane {b.peak([make, [b.torvane, '-T1']], of=1):8d} KiB")
        lines.append(f"mellick {b.peak([make, [b.torvane, '-T1'], [b.mellick, '-T1']], of=2):8d} KiB")
    lines.append(load())
    print("\n".join(lines[lines.index(""):]))
    (b.out / "made.txt").write_text("\n".join(lines) + "\n")


def main(args):
    if args and args[0] in ("-h", "--help"):
        print(__doc__.strip())
        return
    if args[:1] == ["--plot"] and len(args) == 2:
        with open(args[1]) as f:
            run = json.load(f)
        plot = pathlib.Path(setting("PLOT", pathlib.Path(args[1]).with_suffix(".png")))
        if draw(run["rows"], plot, run.get("title", "")):
            print(f"plot: {plot}")
        return
    if args and args[0].startswith("-") and args[0] not in ("--scaling", "--alone", "--made"):
        print(__doc__.strip(), file=sys.stderr)
        sys.exit(2)
    b = Bench()
    try:
        if args[:1] == ["--scaling"]:
            b.mode = "scaling"
            scaling(b)
        elif args[:1] == ["--alone"]:
            b.mode = "alone"
            alone(b)
        elif args[:1] == ["--made"]:
            b.mode = "made"
            made(b)
        else:
            per_file(b, [pathlib.Path(a) for a in args] or corpus_files(b))
    finally:
        shutil.rmtree(b.work, ignore_errors=True)


if __name__ == "__main__":
    main(sys.argv[1:])
