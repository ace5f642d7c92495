#!/usr/bin/env python3
"""Side-by-side tables from Google Benchmark JSON: median MB/s of each
transform and of the libdivsufsort baseline on the same blocks, and their
ratio, first for the real files of the corpus, then for the makeBlock kinds;
then, per file, its median and its worst 2 MiB block.

usage: ratios.py forward.json [inverse.json]
"""
import json
import statistics
import sys

PAIRS = [("torvane", "divbwt"), ("mellick", "inverse_bw_transform")]
KINDS = ["text", "binary", "runs", "random"]
TABLES = [("file", "real files, the first 2 MiB blocks of each (at most 4)"),
          ("kind", "makeBlock kinds, one 2 MiB block each, seed 1")]


def aggregates(path):
    """run name -> {"median": MB/s, "cv": coefficient of variation of the
    time, "contexts": contexts per byte}, each only where the JSON has it"""
    with open(path) as f:
        runs = json.load(f)["benchmarks"]
    out = {}
    for r in runs:
        a = out.setdefault(r["run_name"], {})
        if r.get("aggregate_name") == "median" and "bytes_per_second" in r:
            a["median"] = r["bytes_per_second"] / 1e6
            if "contexts_per_byte" in r:
                a["contexts"] = r["contexts_per_byte"]
        elif r.get("aggregate_name") == "cv":
            a["cv"] = r["real_time"]
    return out


def cell(value, width, digits=1):
    return f"{value:{width}.{digits}f}" if value else f"{'-':>{width}}"


def block_tables(mbs, contexts, cv):
    """For each transform, a line per file from its blocks (run names
    PROG/block/FILE/K): the median block, the slowest one, how many times
    slower it is than the median (goal: at most 1.6), its ctx/byte and its
    ratio to the baseline, and the lowest ratio of any block (goal: 2)."""
    for ours, base in PAIRS:
        files = {}
        for name in mbs:
            parts = name.split("/")
            if len(parts) == 4 and parts[0] == ours and parts[1] == "block":
                files.setdefault(parts[2], []).append(parts[3])
        if not files:
            continue
        width = max(len(f) for f in list(files) + ["file"]) + 1
        print(f"\n{ours} per 2 MiB block, MB/s: the median of the file's blocks (of an even"
              " count, the mean of the middle two)\nand its slowest block; med/worst = how many"
              f" times slower that block is; ctx/byte (mellick's) and\nratio = {ours} / {base}"
              " on that block; lowest = the lowest ratio of any block of the file")
        print(f"{'file':{width}}{'blocks':>7}{'median':>8}{'worst':>8}{'block':>6}"
              f"{'med/worst':>10}{'ctx/byte':>9}{base:>22}{'ratio':>7}{'lowest':>8}{'block':>6}"
              f"{'cv':>5}")
        for f in sorted(files):
            blocks = sorted(files[f], key=int)
            speed = {k: mbs[f"{ours}/block/{f}/{k}"] for k in blocks}
            median = statistics.median(speed.values())
            worst = min(blocks, key=lambda k: speed[k])
            ratio = {k: speed[k] / mbs[f"{base}/block/{f}/{k}"] for k in blocks
                     if mbs.get(f"{base}/block/{f}/{k}")}
            lowest = min(ratio, key=lambda k: ratio[k]) if ratio else None
            c = contexts.get(f"mellick/block/{f}/{worst}")
            spread = [cv[f"{p}/block/{f}/{k}"] for p in (ours, base) for k in blocks
                      if f"{p}/block/{f}/{k}" in cv]
            print(f"{f:{width}}{len(blocks):7}{median:8.1f}{speed[worst]:8.1f}{worst:>6}"
                  f"{median / speed[worst]:10.2f}" +
                  (f"{c:9.3f}" if c is not None else f"{'-':>9}") +
                  cell(mbs.get(f"{base}/block/{f}/{worst}"), 22) + cell(ratio.get(worst), 7, 2) +
                  cell(ratio.get(lowest), 8, 2) + f"{lowest if lowest else '-':>6}" +
                  (f"{100 * max(spread):4.0f}%" if spread else f"{'-':>5}"))


def main(paths):
    if not paths:
        sys.exit(__doc__.strip())
    runs = {}
    for p in paths:
        runs.update(aggregates(p))
    mbs = {name: a["median"] for name, a in runs.items() if "median" in a}
    contexts = {name: a["contexts"] for name, a in runs.items() if "contexts" in a}
    cv = {name: a["cv"] for name, a in runs.items() if "cv" in a}
    print("median MB/s (1 MB = 10^6 bytes); ratio = ours / libdivsufsort on the same blocks;")
    print("cv: the largest coefficient of variation of the times in the row, a measure of noise")
    for table, title in TABLES:
        items = []
        for name in mbs:
            parts = name.split("/", 2)
            if len(parts) == 3 and parts[1] == table and parts[2] not in items:
                items.append(parts[2])
        items.sort(key=lambda k: (KINDS.index(k) if k in KINDS else len(KINDS), k))
        if not items:
            continue
        width = max(len(i) for i in items + ["input"]) + 1
        print(f"\n{title}")
        print(f"{'input':{width}}" +
              "".join(f"{ours:>10}{base:>22}{'ratio':>7}" for ours, base in PAIRS) +
              f"{'ctx/byte':>10}{'cv':>6}")
        for item in items:
            line = f"{item:{width}}"
            for ours, base in PAIRS:
                a, b = mbs.get(f"{ours}/{table}/{item}"), mbs.get(f"{base}/{table}/{item}")
                line += cell(a, 10) + cell(b, 22) + cell(a / b if a and b else None, 7, 2)
            c = contexts.get(f"mellick/{table}/{item}")
            line += f"{c:10.4f}" if c is not None else f"{'-':>10}"
            spread = [cv[f"{p}/{table}/{item}"] for pair in PAIRS for p in pair
                      if f"{p}/{table}/{item}" in cv]
            line += f"{100 * max(spread):5.0f}%" if spread else f"{'-':>6}"
            print(line)

    block_tables(mbs, contexts, cv)

    kinds = [k for k in KINDS if f"torvane64MiB/kind/{k}" in mbs]
    if kinds:
        print("\nlinearity: 64 MiB (32 blocks) against one 2 MiB block, same MB/s means linear")
        for k in kinds:
            one, many = mbs.get(f"torvane/kind/{k}"), mbs[f"torvane64MiB/kind/{k}"]
            if one:
                print(f"{k:8}{many:10.1f} MB/s over 64 MiB, time ratio {32 * one / many:6.1f} (32 is linear)")

    both = [(name.split("/", 1)[1], mbs[name], mbs.get("torvane/" + name.split("/", 1)[1]))
            for name in sorted(mbs)
            if name.startswith("mellick/") and not name.startswith("mellick/block/")]
    both = [(item, inv, fwd) for item, inv, fwd in both if fwd]
    if both:
        print("\nmellick against torvane on the same blocks (goal: at least 0.10)")
        for item, inv, fwd in both:
            print(f"{item:24}{inv / fwd:8.2f}")


if __name__ == "__main__":
    main(sys.argv[1:])
