#!/usr/bin/python3
"""The compression trade-off of ST4 against the BWT, file by file of the corpus.

For each file: the order-0 entropy in bits per byte of the input, after
move-to-front of the ST4 payload and after move-to-front of libdivsufsort's BWT
of the same 2 MiB blocks (bench/entropy); the sizes that bzip2 -9, xz -9 and
zstd -19 reach on the whole file, in bits per byte; and the speeds, one
thread, of the forward and inverse ST4 against libdivsufsort's divbwt and
inverse_bw_transform on the same blocks (the file entries of forward_bench and
inverse_bench, medians of interleaved repetitions).

Writes to OUT: fwd.json and inv.json (Google Benchmark), tradeoff.json (every
figure of the table), tradeoff.md (the table), speed.png (MB/s per file of the
four transforms) and contexts.png (each block's inverse speed against its
distinct contexts per byte). With --bench-json OUT, the benchmark JSON already
in OUT is read instead of being measured again.

Needs the bench preset's build (cmake --preset bench && cmake --build --preset
bench) with libdivsufsort (Debian libdivsufsort-dev), the corpus
(bench/corpus.sh), bzip2, xz-utils and zstd, and python3-matplotlib.
"""
import argparse
import concurrent.futures
import datetime
import importlib.util
import json
import os
import pathlib
import platform
import shutil
import subprocess
import sys

from ratios import aggregates

ROOT = pathlib.Path(__file__).resolve().parent.parent
# The order of bench/corpus.sh: the kinds a user compresses, then the files
# whose blocks have most contexts of their own.
ORDER = ["kjv.txt", "gcide.dict", "cc1plus", "cxx-headers.tar", "gxx-data.tar.xz",
         "manpages-de.roff", "libicudata.so", "LC_COLLATE.cmn_TW", "uming.ttc",
         "gcide.dict.dz", "pixels-l.webp"]
# Already compressed: the transforms and the compressors leave them as they are,
# so they get a total of their own.
COMPRESSED = {"gxx-data.tar.xz", "gcide.dict.dz", "pixels-l.webp"}
COMPRESSORS = [("bzip2 -9", ["bzip2", "-9", "-c"]), ("xz -9", ["xz", "-9", "-c"]),
               ("zstd -19", ["zstd", "-19", "-c", "-q"])]
TRANSFORMS = [("torvane", "ST4 forward"), ("divbwt", "BWT forward"),
              ("mellick", "ST4 inverse"), ("inverse_bw_transform", "BWT inverse")]


def corpus_files(corpus):
    files = sorted((p for p in corpus.iterdir() if p.is_file()),
                   key=lambda p: (ORDER.index(p.name) if p.name in ORDER else len(ORDER), p.name))
    if not files:
        sys.exit(f"tradeoff.py: no corpus in {corpus}: make it with bench/corpus.sh {corpus}")
    return files


def entropies(build, files):
    """file name -> {"bytes", "input", "st4_mtf", "bwt_mtf", "blocks": [...]}"""
    out = subprocess.run([str(build / "bench" / "entropy"), *map(str, files)],
                         check=True, capture_output=True, text=True).stdout
    lines = [line.split("\t") for line in out.splitlines()]
    head, rows = lines[0], lines[1:]
    result = {}
    for row in rows:
        r = dict(zip(head, row))
        name = pathlib.Path(r["file"]).name
        figures = {k: float(r[k]) for k in ("input", "st4_mtf", "bwt_mtf")}
        figures["bytes"] = int(r["bytes"])
        entry = result.setdefault(name, {"blocks": []})
        if r["block"] == "all":
            entry.update(figures)
        else:
            entry["blocks"].append(figures)
    return result


def compressed(files):
    """file name -> {compressor: bytes of its output}; the compressors run
    side by side, after the timed benchmarks."""
    def size(job):
        f, command = job
        with open(f, "rb") as data:
            return len(subprocess.run(command, stdin=data, check=True, capture_output=True).stdout)
    jobs = [(f, name, command) for f in files for name, command in COMPRESSORS]
    with concurrent.futures.ThreadPoolExecutor(max_workers=3) as pool:
        results = pool.map(size, [(f, command) for f, _, command in jobs])
    sizes = {}
    for (f, name, _), n in zip(jobs, results):
        sizes.setdefault(f.name, {})[name] = n
    return sizes


def versions():
    def first(command):
        p = subprocess.run(command, capture_output=True, text=True)
        return (p.stdout or p.stderr).splitlines()[0].strip(" *")
    return {"bzip2": first(["bzip2", "--help"]), "xz": first(["xz", "--version"]),
            "zstd": first(["zstd", "--version"])}


def benchmark(build, program, corpus, reps, cpu, filter_, out):
    command = [str(build / "bench" / program), f"--corpus={corpus}", f"--benchmark_filter={filter_}",
               f"--benchmark_repetitions={reps}", "--benchmark_enable_random_interleaving=true",
               "--benchmark_report_aggregates_only=true", f"--benchmark_out={out}",
               "--benchmark_out_format=json"]
    if cpu is not None:
        command = ["taskset", "-c", str(cpu)] + command
    print("running:", " ".join(command), file=sys.stderr)
    subprocess.run(command, check=True, stdout=subprocess.DEVNULL)


def speeds(fwd, inv):
    """(file name -> {transform: MB/s}, block rows, cv, the benchmarks' context)"""
    runs = {**aggregates(fwd), **aggregates(inv)}
    files, blocks, cv = {}, {}, {}
    for name, a in runs.items():
        parts = name.split("/")
        if len(parts) < 3 or "median" not in a:
            continue
        if parts[1] == "file":
            files.setdefault(parts[2], {})[parts[0]] = a["median"]
            if "contexts" in a:
                files[parts[2]]["contexts"] = a["contexts"]
            cv.setdefault(parts[2], []).append(a.get("cv", 0))
        elif parts[1] == "block" and len(parts) == 4:
            b = blocks.setdefault((parts[2], int(parts[3])), {})
            b[parts[0]] = a["median"]
            if "contexts" in a:
                b["contexts"] = a["contexts"]
    with open(fwd) as f:
        fwd_context = json.load(f)["context"]
    with open(inv) as f:
        inv_context = json.load(f)["context"]
    return files, blocks, {k: max(v) for k, v in cv.items()}, [fwd_context, inv_context]


def weighted(rows, key):
    """The figure of all files together: bits over bytes."""
    total = sum(r["bytes"] for r in rows)
    return sum(r[key] * r["bytes"] for r in rows) / total


def overall_speed(rows, key):
    """All files together: their bytes over the sum of their times."""
    if not all(r.get(key) for r in rows):
        return None
    return sum(r["bytes"] for r in rows) / sum(r["bytes"] / r[key] for r in rows)


def table(rows):
    def f(v, digits=2):
        return f"{v:.{digits}f}" if v else "-"
    lines = ["| file | MiB | input | ST4 + MTF | BWT + MTF | ST4 / BWT | bzip2 -9 | xz -9 | zstd -19 "
             "| torvane | divbwt | ratio | mellick | inverse_bw_transform | ratio |",
             "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|"]
    for r in rows:
        lines.append(
            f"| {r['file']} | {r['bytes'] / 2**20:g} | {f(r['input'])} | {f(r['st4_mtf'])} "
            f"| {f(r['bwt_mtf'])} | {f(r['st4_mtf'] / r['bwt_mtf'], 3)} "
            + "".join(f"| {f(8 * r[c] / r['bytes'])} " for c, _ in COMPRESSORS)
            + f"| {f(r.get('torvane'), 1)} | {f(r.get('divbwt'), 1)} "
            f"| {f(r.get('torvane') and r.get('divbwt') and r['torvane'] / r['divbwt'])} "
            f"| {f(r.get('mellick'), 1)} | {f(r.get('inverse_bw_transform'), 1)} "
            f"| {f(r.get('mellick') and r.get('inverse_bw_transform') and r['mellick'] / r['inverse_bw_transform'])} |")
    return "\n".join(lines) + "\n"


def totals(rows, title):
    t = {"file": title, "bytes": sum(r["bytes"] for r in rows)}
    for key in ("input", "st4_mtf", "bwt_mtf"):
        t[key] = weighted(rows, key)
    for c, _ in COMPRESSORS:
        t[c] = sum(r[c] for r in rows)
    for key, _ in TRANSFORMS:
        t[key] = overall_speed(rows, key)
    return t


def plot_speeds(rows, png, subtitle):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    names = [r["file"] for r in rows][::-1]
    colors = {"torvane": "#1f5fbf", "divbwt": "#9dbbe6", "mellick": "#c0392b",
              "inverse_bw_transform": "#f0b0a8"}
    # One scale for both directions, so that the inverse's bars show how much
    # slower it is than the forward.
    fig, axes = plt.subplots(1, 2, figsize=(11, 6.6), sharey=True, sharex=True)
    top = max(r.get(k) or 0 for r in rows for k, _ in TRANSFORMS)
    handles = []
    for ax, pair, title in ((axes[0], ("torvane", "divbwt"), "forward"),
                            (axes[1], ("mellick", "inverse_bw_transform"), "inverse")):
        height = 0.38
        for i, key in enumerate(pair):
            values = [r.get(key) or 0 for r in rows][::-1]
            ys = [y + (0.5 - i) * height for y in range(len(names))]
            label = dict(TRANSFORMS)[key] + f" ({key})"
            handles.append(ax.barh(ys, values, height=height, color=colors[key], label=label))
            for y, v in zip(ys, values):
                ax.text(v, y, f" {v:.0f}", va="center", fontsize=8)
        ax.set_title(title)
        ax.set_xlabel("MB/s (10^6 bytes a second), one thread")
        ax.set_xlim(0, 1.12 * top)
        ax.grid(axis="x", alpha=0.3)
    axes[0].set_yticks(range(len(names)))
    axes[0].set_yticklabels(names)
    axes[0].set_ylim(-0.6, len(names) - 0.4)
    fig.legend(handles=handles, loc="lower center", ncol=4, fontsize=9, frameon=False)
    fig.suptitle("The transforms alone on the 2 MiB blocks of each corpus file, median of "
                 "repetitions\n" + subtitle, fontsize=10)
    fig.tight_layout(rect=(0, 0.05, 1, 1))
    fig.savefig(png, dpi=110)
    plt.close(fig)


def plot_contexts(blocks, png, subtitle):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    points = [(name, b) for (name, _), b in sorted(blocks.items())
              if b.get("mellick") and "contexts" in b]
    names = [n for n in ORDER if any(p[0] == n for p in points)]
    names += sorted({p[0] for p in points} - set(names))
    palette = list(plt.get_cmap("tab10").colors) + [(0, 0, 0)]
    fig, axes = plt.subplots(1, 2, figsize=(12, 5.8))
    base = [b for _, b in points if b.get("inverse_bw_transform")]
    axes[0].scatter([b["contexts"] for b in base], [b["inverse_bw_transform"] for b in base],
                    facecolors="none", edgecolors="#999999", s=30, zorder=2,
                    label="inverse_bw_transform, same block")
    for i, name in enumerate(names):
        mine = [b for n, b in points if n == name]
        style = {"color": palette[i % len(palette)], "s": 40, "zorder": 3,
                 "marker": "o" if i < 6 else "s", "label": name}
        axes[0].scatter([b["contexts"] for b in mine], [b["mellick"] for b in mine], **style)
        style.pop("label")
        with_base = [b for b in mine if b.get("inverse_bw_transform")]
        axes[1].scatter([b["contexts"] for b in with_base],
                        [b["mellick"] / b["inverse_bw_transform"] for b in with_base], **style)
    axes[0].set_title("mellick (st4_decode_block) on each block", fontsize=10)
    axes[0].set_ylabel("MB/s (10^6 bytes a second), one thread")
    axes[1].set_title("mellick / inverse_bw_transform on the same block", fontsize=10)
    axes[1].set_ylabel("ratio")
    axes[1].axhline(1, color="gray", linewidth=1)
    for ax in axes:
        ax.set_xlabel("distinct contexts per byte of the block (st4_decoder_contexts / n)")
        ax.set_xlim(-0.03, 1.03)
        ax.set_ylim(bottom=0)
        ax.grid(alpha=0.3)
    fig.legend(*axes[0].get_legend_handles_labels(), loc="lower center", ncol=6, fontsize=8.5,
               frameon=False)
    fig.suptitle("The inverse, 2 MiB block by block, median of repetitions\n" + subtitle,
                 fontsize=10)
    fig.tight_layout(rect=(0, 0.1, 1, 1))
    fig.savefig(png, dpi=110)
    plt.close(fig)


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", type=pathlib.Path, default=ROOT / "build" / "bench",
                        help="the bench preset's build tree (default build/bench)")
    parser.add_argument("--corpus", type=pathlib.Path, default=ROOT / "bench" / "corpus",
                        help="the corpus (default bench/corpus; bench/corpus.sh makes it)")
    parser.add_argument("--out", type=pathlib.Path, default=ROOT / "build" / "bench" / "tradeoff",
                        help="where the results go (default build/bench/tradeoff)")
    parser.add_argument("--reps", type=int, default=9,
                        help="repetitions of each benchmark entry (default 9)")
    parser.add_argument("--cpu", type=int, help="pin the benchmarks to this CPU (taskset)")
    parser.add_argument("--bench-json", action="store_true",
                        help="read fwd.json and inv.json in OUT instead of running the benchmarks")
    args = parser.parse_args()
    if args.reps < 2:
        sys.exit("tradeoff.py: --reps must be 2 or more: the table takes medians")
    # The plots come last: fail before the timed runs, not after them.
    if importlib.util.find_spec("matplotlib") is None:
        sys.exit("tradeoff.py: needs matplotlib: Debian's python3-matplotlib, for /usr/bin/python3")
    for tool in ("bzip2", "xz", "zstd"):
        if not shutil.which(tool):
            sys.exit(f"tradeoff.py: needs {tool} (apt-get install bzip2 xz-utils zstd)")
    if not (args.build / "bench" / "entropy").exists():
        sys.exit(f"tradeoff.py: no {args.build}/bench/entropy: cmake --preset bench && "
                 "cmake --build --preset bench, with libdivsufsort-dev installed")
    args.out.mkdir(parents=True, exist_ok=True)
    files = corpus_files(args.corpus)
    fwd, inv = args.out / "fwd.json", args.out / "inv.json"
    if not args.bench_json:
        benchmark(args.build, "forward_bench", args.corpus, args.reps, args.cpu, "/file/", fwd)
        benchmark(args.build, "inverse_bench", args.corpus, args.reps, args.cpu, "/(file|block)/", inv)
    print("entropy and compressors", file=sys.stderr)
    h = entropies(args.build, files)
    sizes = compressed(files)
    speed, blocks, cv, contexts = speeds(fwd, inv)

    rows = []
    for f in files:
        r = {"file": f.name, **h[f.name], **sizes[f.name], **speed.get(f.name, {}),
             "cv": cv.get(f.name)}
        rows.append(r)
    rest = [r for r in rows if r["file"] not in COMPRESSED]
    text = table(rows + [totals(rest, "**all but the compressed three**"),
                         totals(rows, "**all files**")])
    loads = " and ".join(", ".join(f"{v:.1f}" for v in c["load_avg"]) for c in contexts)
    when = contexts[0]["date"][:16].replace("T", " ")
    notes = (f"entropies and compressed sizes in bits per byte; MB/s = 10^6 bytes a second, one "
             f"thread, median of {args.reps}; ratio = ST4 / BWT on the same blocks; the largest "
             f"coefficient of variation of a row's times {100 * max(v for v in cv.values()):.0f}%; "
             f"{when} UTC, load averages {loads} at the two benchmarks' start")
    (args.out / "tradeoff.md").write_text(text + "\n" + notes + "\n")
    with open(args.out / "tradeoff.json", "w") as out:
        json.dump({"date": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
                   "machine": f"{platform.node()}, {os.cpu_count()} CPUs",
                   "compressors": versions(), "benchmark_context": contexts,
                   "files": rows,
                   "blocks": [{"file": n, "block": k, **b} for (n, k), b in sorted(blocks.items())]},
                  out, indent=1)
    print(text + "\n" + notes)
    cpu = f"{os.cpu_count()} CPUs, {contexts[0]['mhz_per_cpu']} MHz, {when} UTC"
    plot_speeds(rows, args.out / "speed.png", cpu)
    plot_contexts(blocks, args.out / "contexts.png", cpu)
    print(f"\nwritten: {args.out}/tradeoff.md, tradeoff.json, speed.png, contexts.png",
          file=sys.stderr)


if __name__ == "__main__":
    main()
