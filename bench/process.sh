#!/usr/bin/env bash
# Times torvane and mellick as whole processes: MB/s (median of several runs,
# 1 MB = 10^6 bytes), peak resident memory (/usr/bin/time -v), the time of a
# 64 MiB input against a 2 MiB one, and peak memory on a long stream.
#
# usage: bench/process.sh [FILE...]
#   With no files, times generated data of each kind (text, binary, runs,
#   random); with files, times those. Environment:
#   BUILD   build tree holding torvane, mellick and bench/makedata
#           (default build/bench, made by the bench preset)
#   RUNS    timed runs per figure (default 5)
#   LARGE   MiB in the long-stream memory check (default 1024; 0 skips it)
#   KINDS   generated kinds (default "text binary runs random")
#   PROGS   programs to time (default "torvane mellick")
#   TMPDIR  where the inputs and outputs go (/dev/shm keeps disks out of it)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$root/build/bench}
runs=${RUNS:-5}
large=${LARGE:-1024}
kinds=${KINDS:-text binary runs random}
torvane=$build/torvane
mellick=$build/mellick
makedata=$build/bench/makedata

[ -x "$torvane" ] || { echo "process.sh: no $torvane (cmake --preset bench && cmake --build --preset bench)" >&2; exit 1; }
[ -x /usr/bin/time ] || { echo "process.sh: needs /usr/bin/time (Debian package time)" >&2; exit 1; }
have_mellick=0
case " ${PROGS:-torvane mellick} " in *" mellick "*) have_mellick=1 ;; esac
if ((have_mellick)) && [ ! -x "$mellick" ]; then
  have_mellick=0
  echo "process.sh: no $mellick, timing torvane only" >&2
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Median wall time in seconds of RUNS runs of a command line (no shell).
median_time() {
  local t=()
  for ((r = 0; r < runs; r++)); do
    local start end
    start=$(date +%s%N)
    "$@" 2>/dev/null
    end=$(date +%s%N)
    t+=($((end - start)))
  done
  printf '%s\n' "${t[@]}" | sort -n | awk '{v[NR]=$1} END {m = NR % 2 ? v[(NR+1)/2] : (v[NR/2]+v[NR/2+1])/2; printf "%.6f", m/1e9}'
}

# Peak resident set of a command line in KiB.
peak_kib() {
  /usr/bin/time -f '%M' -o "$work/peak" "$@" >/dev/null 2>/dev/null
  cat "$work/peak"
}

mbs() { awk -v b="$1" -v s="$2" 'BEGIN {printf "%.1f", b / s / 1e6}'; }

# One input: speed and peak memory of both programs, forward then inverse.
report() {
  local name=$1 input=$2 bytes
  bytes=$(stat -c %s "$input")
  "$torvane" "$input" "$work/st4" 2>/dev/null
  local tf mf line
  tf=$(median_time "$torvane" "$input" "$work/out")
  mf=$(peak_kib "$torvane" "$input" "$work/out")
  line=$(printf '%-22s %10d %10s %8d' "$name" "$bytes" "$(mbs "$bytes" "$tf")" "$mf")
  if ((have_mellick)); then
    local ti mi
    ti=$(median_time "$mellick" "$work/st4" "$work/back")
    mi=$(peak_kib "$mellick" "$work/st4" "$work/back")
    cmp -s "$input" "$work/back" || line+="  (mellick did not restore the input)"
    line=$(printf '%s %10s %8d' "$line" "$(mbs "$bytes" "$ti")" "$mi")
  fi
  echo "$line"
  echo "$name $bytes $tf ${ti:-0}" >>"$work/times"
}

echo "whole processes, median of $runs runs; MB/s with 1 MB = 10^6 bytes; peak RSS in KiB"
printf '%-22s %10s %10s %8s' input bytes torvane peak
((have_mellick)) && printf ' %10s %8s' mellick peak
echo
if (($# > 0)); then
  for f in "$@"; do report "$(basename "$f")" "$f"; done
else
  [ -x "$makedata" ] || { echo "process.sh: no $makedata" >&2; exit 1; }
  for k in $kinds; do
    for mib in 2 64; do
      "$makedata" "$k" $((mib * 1048576)) >"$work/$k-$mib"
      report "$k ${mib} MiB" "$work/$k-$mib"
      rm -f "$work/$k-$mib"
    done
  done
  echo
  echo "linearity: time of 64 MiB over time of 2 MiB (32 is linear for the work per byte);"
  echo "fixed: the cost of a run that does not grow with the input, from t = fixed + 32 blocks * block"
  line() { awk -v a="$1" -v b="$2" 'BEGIN {f = (32 * b - a) / 31; printf "%6.1f  fixed %5.1f ms  block %6.2f ms", a / b, 1000 * f, 1000 * (b - f)}'; }
  while read -r kind mib _ bytes tf ti; do
    if [ "$mib" = 2 ]; then f2=$tf; i2=$ti; else
      printf '%-8s torvane %s' "$kind" "$(line "$tf" "$f2")"
      ((have_mellick)) && printf '   mellick %s' "$(line "$ti" "$i2")"
      echo
    fi
  done <"$work/times"
fi

if ((large > 0)) && [ -x "$makedata" ]; then
  echo
  echo "peak RSS on a ${large} MiB text stream through a pipe (flat means no growth with length)"
  printf 'torvane %8d KiB\n' "$("$makedata" text $((large * 1048576)) |
    /usr/bin/time -f '%M' -o "$work/peak" "$torvane" 2>/dev/null >/dev/null; cat "$work/peak")"
  if ((have_mellick)); then
    printf 'mellick %8d KiB\n' "$("$makedata" text $((large * 1048576)) | "$torvane" 2>/dev/null |
      /usr/bin/time -f '%M' -o "$work/peak" "$mellick" 2>/dev/null >/dev/null; cat "$work/peak")"
  fi
fi
