#!/usr/bin/env python3
"""Side-by-side table from Google Benchmark JSON: median MB/s of each core and
of the libdivsufsort baseline on the same blocks, and their ratio.

usage: ratios.py forward.json [inverse.json]
"""
import json
import sys

PAIRS = [("torvane", "divbwt"), ("mellick", "inverse_bw_transform")]


def medians(path):
    with open(path) as f:
        runs = json.load(f)["benchmarks"]
    out = {}
    for r in runs:
        if r.get("aggregate_name") == "median" and "bytes_per_second" in r:
            out[r["run_name"]] = r["bytes_per_second"] / 1e6
    return out


def main(paths):
    mbs = {}
    for p in paths:
        mbs.update(medians(p))
    kinds = sorted({name.split("/")[1] for name in mbs},
                   key=lambda k: ["text", "binary", "runs", "random"].index(k)
                   if k in ["text", "binary", "runs", "random"] else 9)
    print("median MB/s (1 MB = 10^6 bytes), 2 MiB blocks")
    print(f"{'kind':8}" + "".join(f"{ours:>10}{base:>22}{'ratio':>8}" for ours, base in PAIRS))
    for k in kinds:
        line = f"{k:8}"
        for ours, base in PAIRS:
            a, b = mbs.get(f"{ours}/{k}"), mbs.get(f"{base}/{k}")
            line += f"{a:10.1f}" if a else f"{'-':>10}"
            line += f"{b:22.1f}" if b else f"{'-':>22}"
            line += f"{a / b:8.2f}" if a and b else f"{'-':>8}"
        print(line)
    stream = {k: mbs.get(f"torvane64MiB/{k}") for k in kinds}
    if any(stream.values()):
        print("\nlinearity: 64 MiB (32 blocks) against one 2 MiB block, same MB/s means linear")
        for k in kinds:
            one, many = mbs.get(f"torvane/{k}"), stream[k]
            if one and many:
                print(f"{k:8}{many:10.1f} MB/s over 64 MiB, time ratio {32 * one / many:6.1f} (32 is linear)")
    both = {k: (mbs.get(f"mellick/{k}"), mbs.get(f"torvane/{k}")) for k in kinds}
    if all(a and b for a, b in both.values()):
        print("\nmellick against torvane on the same data (goal: at least 0.10)")
        for k, (inv, fwd) in both.items():
            print(f"{k:8}{inv / fwd:8.2f}")


if __name__ == "__main__":
    main(sys.argv[1:])
