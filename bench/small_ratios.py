#!/usr/bin/env python3
"""Tables from small_bench's Google Benchmark JSON (run with repetitions, so
that it holds medians): per input, the median MB/s of each call on
1,200-byte blocks and how many times the 2 MiB block's speed per byte is
(x2MiB, the slowdown of a small block), the whole-buffer calls and a reset
stream against the block call on the same bytes, then the two shapes of the forward
sort side by side at each length, bytes / pairs.

usage: small_ratios.py small.json
"""
import json
import sys

BIG = 2097152


def medians(path):
    """run name -> median MB/s (10^6 bytes)"""
    with open(path) as f:
        runs = json.load(f)["benchmarks"]
    return {r["run_name"]: r["bytes_per_second"] / 1e6 for r in runs
            if r.get("aggregate_name") == "median" and "bytes_per_second" in r}


def inputs_of(mbs, prefix):
    seen = []
    for name in mbs:
        parts = name.split("/")
        if parts[0] == prefix and parts[1] not in seen:
            seen.append(parts[1])
    return seen


def cell(value, width, digits=1):
    return f"{value:{width}.{digits}f}" if value else f"{'-':>{width}}"


def calls(mbs):
    columns = [("encode_block", "n:1200/capacity:1200"),
               ("encode_block", "n:1200/capacity:2097152"), ("encode", "n:1200"),
               ("decode_block", "n:1200/capacity:1200"),
               ("decode_block", "n:1200/capacity:2097152"), ("decode", "n:1200")]
    names = inputs_of(mbs, "encode_block")
    if not names:
        return
    width = max(len(n) for n in names + ["input"]) + 1
    print("MB/s of 1,200-byte calls, and x2MiB = the 2 MiB block's MB/s (encode_block or"
          " decode_block, capacity 2 MiB) / theirs")
    print(f"{'input':{width}}{'enc 2MiB':>9}{'cap 1200':>9}{'x2MiB':>6}{'cap 2MiB':>9}{'x2MiB':>6}"
          f"{'encode':>8}{'x2MiB':>7}{'dec 2MiB':>9}{'cap 1200':>9}{'x2MiB':>6}{'cap 2MiB':>9}"
          f"{'x2MiB':>6}{'decode':>8}{'x2MiB':>7}")
    for name in names:
        line = f"{name:{width}}"
        for k, (call, shape) in enumerate(columns):
            block = "encode_block" if k < 3 else "decode_block"
            big = mbs.get(f"{block}/{name}/n:{BIG}/capacity:{BIG}")
            if k % 3 == 0:
                line += cell(big, 9)
            small = mbs.get(f"{call}/{name}/{shape}")
            ratio = big / small if big and small else None
            line += cell(small, 9 if k % 3 < 2 else 8) + cell(ratio, 6 if k % 3 < 2 else 7, 2)
        print(line)


def overheads(mbs):
    """The whole-buffer call and a reset stream on the same 1,200 bytes as the
    block call with a context of that size: how many times its time."""
    names = inputs_of(mbs, "encode_block")
    if not names:
        return
    width = max(len(n) for n in names + ["input"]) + 1
    print("\n1,200-byte inputs: time of each call / time of the block call on the same bytes")
    print(f"{'input':{width}}{'encode':>8}{'reset':>7}{'decode':>8}{'reset':>7}")
    for name in names:
        line = f"{name:{width}}"
        for direction in ("encode", "decode"):
            block = mbs.get(f"{direction}_block/{name}/n:1200/capacity:1200")
            for call in (direction, f"reset_{direction}"):
                speed = mbs.get(f"{call}/{name}/n:1200")
                line += cell(block / speed if block and speed else None,
                             8 if call == direction else 7, 2)
        print(line)


def shapes(mbs):
    names = inputs_of(mbs, "shape")
    if not names:
        return
    lengths = sorted({int(n.rsplit(":", 1)[1]) for n in mbs if n.startswith("shape/")})
    width = max(len(n) for n in names + ["input"]) + 1
    print("\nforward sort shapes, bytes / pairs (above 1: the byte sort is faster), and the MB/s"
          " of each at the first and last length")
    print(f"{'input':{width}}" + "".join(f"{n:>7}" for n in lengths) +
          f"{'bytes':>8}{'pairs':>7}{'bytes':>8}{'pairs':>7}")
    for name in names:
        speed = {(s, n): mbs.get(f"shape/{name}/{s}/n:{n}") for s in ("bytes", "pairs")
                 for n in lengths}
        line = f"{name:{width}}"
        for n in lengths:
            b, p = speed[("bytes", n)], speed[("pairs", n)]
            line += cell(b / p if b and p else None, 7, 2)
        for n in (lengths[0], lengths[-1]):
            line += cell(speed[("bytes", n)], 8) + cell(speed[("pairs", n)], 7)
        print(line)


def main(paths):
    if len(paths) != 1:
        sys.exit(__doc__.strip())
    mbs = medians(paths[0])
    calls(mbs)
    overheads(mbs)
    shapes(mbs)


if __name__ == "__main__":
    main(sys.argv[1:])
