#!/usr/bin/env bash
# What the checked form costs, as whole processes: torvane against torvane -C
# on the same input, and mellick on the plain stream against mellick on the
# checked stream of it. Each pair runs side by side, pinned with taskset, in
# ROUNDS hyperfine runs of RUNS runs of each command, so that a change of the
# machine's load meets both; the table gives the median wall times of all
# runs and the ratio checked / plain.
#
# usage: bench/checked.sh [FILE...]
#   (none)   SIZE bytes of each generated kind of KINDS, from bench/makedata
#   FILE...  those files
# Environment:
#   BUILD   build tree holding torvane, mellick and bench/makedata
#           (default build/bench, made by the bench preset)
#   PIN     CPU list for taskset (default 2: one core, as a run of -T1 needs)
#   ROUNDS  hyperfine runs of each pair (default 5)
#   RUNS    timed runs of each command in a round (default 3), after one
#           warm-up run
#   MODES   files: named input and output, the programs' in-place path;
#           pipes: standard input and output through cat (default "files pipes")
#   SIZE    bytes of each generated input (default 33554432, 16 blocks)
#   KINDS   generated kinds (default "text binary random")
#   TMPDIR  where inputs and outputs go (default /dev/shm, which keeps disks
#           out of the figures)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$root/build/bench}
pin=${PIN:-2}
rounds=${ROUNDS:-5}
runs=${RUNS:-3}
modes=${MODES:-files pipes}
size=${SIZE:-33554432}
kinds=${KINDS:-text binary random}
export TMPDIR=${TMPDIR:-/dev/shm}
torvane=$build/torvane
mellick=$build/mellick
makedata=$build/bench/makedata

for p in "$torvane" "$mellick"; do
  [ -x "$p" ] || { echo "checked.sh: no $p (cmake --preset bench && cmake --build --preset bench)" >&2; exit 1; }
done
command -v hyperfine >/dev/null || { echo "checked.sh: needs hyperfine (Debian package hyperfine)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

inputs=()
outliers=()
if (($#)); then
  inputs=("$@")
else
  for kind in $kinds; do
    "$makedata" "$kind" "$size" >"$work/$kind"
    inputs+=("$work/$kind")
  done
fi

# ROUNDS hyperfine runs of the commands for the plain and the checked form;
# prints the medians of their times in seconds, the ratio, and the larger
# coefficient of variation. hyperfine's warnings (of outliers) are kept for
# the end.
#   pair LABEL PLAIN CHECKED
pair() {
  local label=$1 r
  for ((r = 0; r < rounds; r++)); do
    taskset -c "$pin" hyperfine --style none --warmup 1 --runs "$runs" \
      --export-json "$work/run.$r.json" -n plain "$2" -n checked "$3" >/dev/null 2>"$work/warnings"
    if grep -q 'outliers' "$work/warnings"; then outliers+=("$label, round $r"); fi
  done
  python3 - "$label" "$work"/run.*.json <<'EOF'
import json, statistics, sys
times = {"plain": [], "checked": []}
for path in sys.argv[2:]:
    for r in json.load(open(path))["results"]:
        times[r["command"]] += r["times"]
plain, checked = (statistics.median(times[c]) for c in ("plain", "checked"))
spread = max(statistics.stdev(t) / statistics.mean(t) for t in times.values())
print(f"| {sys.argv[1]} | {plain:.3f} | {checked:.3f} | {checked / plain:.3f} | "
      f"{100 * spread:.1f}% |")
EOF
  rm -f "$work"/run.*.json
}

echo "pinned to CPU $pin; medians of $rounds rounds of $runs runs, each round after a warm-up;"
echo "cv the larger coefficient of variation"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) CPUs)"
echo
echo "| input, path, program | plain s | checked s | checked / plain | cv |"
echo "|---|---|---|---|---|"
for input in "${inputs[@]}"; do
  name=$(basename "$input")
  st4=$work/$name.st4
  st4c=$work/$name.st4c
  out=$work/out
  # Both streams restore the input before anything is timed.
  "$torvane" -q "$input" "$st4"
  "$torvane" -q -C "$input" "$st4c"
  for s in "$st4" "$st4c"; do
    "$mellick" -q "$s" "$out"
    cmp -s "$input" "$out" || { echo "checked.sh: mellick does not restore $name from $s" >&2; exit 1; }
  done
  for mode in $modes; do
    case $mode in
      files)
        pair "$name, files, torvane" "$torvane -q $input $out" "$torvane -q -C $input $out"
        pair "$name, files, mellick" "$mellick -q $st4 $out" "$mellick -q $st4c $out"
        ;;
      pipes)
        pair "$name, pipes, torvane" "cat $input | $torvane -q | cat >$out" \
          "cat $input | $torvane -q -C | cat >$out"
        pair "$name, pipes, mellick" "cat $st4 | $mellick -q | cat >$out" \
          "cat $st4c | $mellick -q | cat >$out"
        ;;
      *) echo "checked.sh: unknown mode $mode" >&2; exit 1 ;;
    esac
  done
done
echo
echo "load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
if ((${#outliers[@]})); then
  echo "hyperfine saw statistical outliers in: $(IFS=';'; echo "${outliers[*]}")"
fi
