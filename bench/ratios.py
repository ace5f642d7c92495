#!/usr/bin/env python3
"""Side-by-side tables from Google Benchmark JSON: median MB/s of each
transform and of the libdivsufsort baseline on the same blocks, and their
ratio, first for the real files of the corpus, then for the makeBlock kinds.

usage: ratios.py forward.json [inverse.json]
"""
import json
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

    kinds = [k for k in KINDS if f"torvane64MiB/kind/{k}" in mbs]
    if kinds:
        print("\nlinearity: 64 MiB (32 blocks) against one 2 MiB block, same MB/s means linear")
        for k in kinds:
            one, many = mbs.get(f"torvane/kind/{k}"), mbs[f"torvane64MiB/kind/{k}"]
            if one:
                print(f"{k:8}{many:10.1f} MB/s over 64 MiB, time ratio {32 * one / many:6.1f} (32 is linear)")

    both = [(name.split("/", 1)[1], mbs[name], mbs.get("torvane/" + name.split("/", 1)[1]))
            for name in sorted(mbs) if name.startswith("mellick/")]
    both = [(item, inv, fwd) for item, inv, fwd in both if fwd]
    if both:
        print("\nmellick against torvane on the same blocks (goal: at least 0.10)")
        for item, inv, fwd in both:
            print(f"{item:24}{inv / fwd:8.2f}")


if __name__ == "__main__":
    main(sys.argv[1:])
