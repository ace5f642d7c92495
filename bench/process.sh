#!/usr/bin/env bash
# Times torvane and mellick as whole processes: MB/s (median of several runs,
# 1 MB = 10^6 bytes) and peak resident memory (/usr/bin/time -v).
#
# usage: bench/process.sh [--scaling | --made | FILE...]
#   (none)     each file of the real corpus, at -T1 and -T0, after checking
#              that -T8 writes the same bytes as -T1 and that mellick restores
#              the file
#   FILE...    the same for the files given
#   --scaling  threads: an input of at least SCALE_MIB MiB made of the corpus
#              files over and over, through files and through pipes, for each
#              count of THREADS on all cores, and for 1 and 2 threads pinned to
#              cores 0 and 1 as a two-core machine would run it (the whole
#              pipeline pinned); speedup against -T1, peak RSS, a check of
#              every output against -T1's, a table and a plot (PLOT); beside
#              each count k, the bound: k -T1 processes at once through files
#              (k outputs in TMPDIR at a time), their aggregate speedup
#   --made     generated data of each kind at 2 MiB and 64 MiB, the time of
#              64 MiB against 2 MiB, and peak RSS on a LARGE MiB stream
# Environment:
#   BUILD      build tree holding torvane, mellick and bench/makedata
#              (default build/bench, made by the bench preset)
#   CORPUS     corpus directory (default bench/corpus; bench/corpus.sh makes it)
#   RUNS       timed runs per figure (default 5)
#   TMPDIR     where inputs and outputs go (default /dev/shm, which keeps
#              disks out of the figures)
#   SCALE_MIB  least input of --scaling in MiB (default 256)
#   THREADS    thread counts of --scaling (default "1 2 4 8 15 0"; 0 = automatic)
#   PLOT       PNG of --scaling (default bench/scaling.png; needs gnuplot,
#              Debian gnuplot-nox); the table goes beside it, .png made .txt
#   LARGE      MiB of the --made long-stream memory check (default 1024; 0 skips it)
#   KINDS      kinds of --made (default "text binary runs random")
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$root/build/bench}
corpus=${CORPUS:-$root/bench/corpus}
runs=${RUNS:-5}
scaleMib=${SCALE_MIB:-256}
threads=${THREADS:-1 2 4 8 15 0}
plot=${PLOT:-$root/bench/scaling.png}
large=${LARGE:-1024}
kinds=${KINDS:-text binary runs random}
export TMPDIR=${TMPDIR:-/dev/shm}
torvane=$build/torvane
mellick=$build/mellick
makedata=$build/bench/makedata

for p in "$torvane" "$mellick"; do
  [ -x "$p" ] || { echo "process.sh: no $p (cmake --preset bench && cmake --build --preset bench)" >&2; exit 1; }
done
[ -x /usr/bin/time ] || { echo "process.sh: needs /usr/bin/time (Debian package time)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# One run of a program: sets ns to its wall time in ns and kib to its peak
# RSS in KiB.
#   run_once MODE PIN PROGRAM THREADS INPUT OUTPUT
# MODE files names INPUT and OUTPUT to the program; pipes feeds it through cat
# and passes its output through cat, each in its own process. PIN is a CPU
# list for taskset, or empty.
run_once() {
  local mode=$1 pin=$2 prog=$3 t=$4 input=$5 output=$6 start end
  local on=()
  if [ -n "$pin" ]; then on=(taskset -c "$pin"); fi
  start=$(date +%s%N)
  if [ "$mode" = files ]; then
    "${on[@]}" /usr/bin/time -v -o "$work/time" "$prog" -T "$t" "$input" "$output" 2>/dev/null
  else
    "${on[@]}" cat "$input" | "${on[@]}" /usr/bin/time -v -o "$work/time" "$prog" -T "$t" 2>/dev/null |
      "${on[@]}" cat >"$output"
  fi || { echo "process.sh: $(basename "$prog") -T$t failed on $input ($mode)" >&2; exit 1; }
  end=$(date +%s%N)
  ns=$((end - start))
  kib=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time")
}

# RUNS runs: sets secs to the median wall time in seconds and peak to the
# largest peak RSS in KiB. Same arguments as run_once.
measure() {
  local r times=()
  peak=0
  for ((r = 0; r < runs; r++)); do
    run_once "$@"
    times+=("$ns")
    if ((kib > peak)); then peak=$kib; fi
  done
  secs=$(printf '%s\n' "${times[@]}" | sort -n |
    awk '{v[NR] = $1} END {m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.6f", m / 1e9}')
}

mbs() { awk -v b="$1" -v s="$2" 'BEGIN {printf "%.1f", b / s / 1e6}'; }

# RUNS runs of k -T1 processes at once through files: sets secs to the median
# wall time of each run divided by k, the time the work of one input takes.
#   measure_bound PIN PROGRAM K INPUT
measure_bound() {
  local pin=$1 prog=$2 k=$3 input=$4 r i start end failed times=()
  local on=()
  if [ -n "$pin" ]; then on=(taskset -c "$pin"); fi
  for ((r = 0; r < runs; r++)); do
    local pids=()
    start=$(date +%s%N)
    for ((i = 0; i < k; i++)); do
      "${on[@]}" "$prog" -T1 "$input" "$work/bound.$i" 2>/dev/null &
      pids+=($!)
    done
    failed=0
    for i in "${pids[@]}"; do wait "$i" || failed=1; done
    end=$(date +%s%N)
    ((failed == 0)) || { echo "process.sh: $(basename "$prog") -T1 failed beside others" >&2; exit 1; }
    times+=($(((end - start) / k)))
  done
  rm -f "$work"/bound.*
  secs=$(printf '%s\n' "${times[@]}" | sort -n |
    awk '{v[NR] = $1} END {m = NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; printf "%.6f", m / 1e9}')
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a / b}'; }
load() { echo "load average: $(cut -d' ' -f1-3 /proc/loadavg) ($(nproc) CPUs)"; }

# Checks that -T8 writes what -T1 writes, both ways, and that mellick gives
# the input back; names the first difference.
same_for_threads() {
  local input=$1 name=$2
  "$torvane" -T1 "$input" "$work/st4.1" 2>/dev/null
  "$torvane" -T8 "$input" "$work/st4.8" 2>/dev/null
  "$mellick" -T1 "$work/st4.1" "$work/back.1" 2>/dev/null
  "$mellick" -T8 "$work/st4.1" "$work/back.8" 2>/dev/null
  cmp "$work/st4.1" "$work/st4.8" || { echo "process.sh: $name: torvane -T8 differs from -T1" >&2; return 1; }
  cmp "$input" "$work/back.1" || { echo "process.sh: $name: mellick -T1 does not restore it" >&2; return 1; }
  cmp "$input" "$work/back.8" || { echo "process.sh: $name: mellick -T8 does not restore it" >&2; return 1; }
}

# Per file: -T1 and -T0 speed and -T1 peak RSS of both programs, files in TMPDIR.
per_file() {
  echo "whole processes on files in $TMPDIR, median of $runs runs; MB/s with 1 MB = 10^6 bytes;"
  echo "peak RSS in KiB at -T1; each file checked: -T8 output = -T1 output, mellick restores it"
  load
  printf '%-20s %9s %9s %9s %8s %9s %9s %8s\n' input bytes torvane T0 peak mellick T0 peak
  local f name bytes tf pf t0 ti pi i0
  for f in "$@"; do
    name=$(basename "$f")
    cp "$f" "$work/in"
    bytes=$(stat -c %s "$work/in")
    same_for_threads "$work/in" "$name"
    measure files "" "$torvane" 1 "$work/in" "$work/out"
    tf=$secs pf=$peak
    measure files "" "$torvane" 0 "$work/in" "$work/out"
    t0=$secs
    measure files "" "$mellick" 1 "$work/st4.1" "$work/out"
    ti=$secs pi=$peak
    measure files "" "$mellick" 0 "$work/st4.1" "$work/out"
    i0=$secs
    printf '%-20s %9d %9s %9s %8d %9s %9s %8d\n' "$name" "$bytes" "$(mbs "$bytes" "$tf")" \
      "$(mbs "$bytes" "$t0")" "$pf" "$(mbs "$bytes" "$ti")" "$(mbs "$bytes" "$i0")" "$pi"
  done
  load
}

# Sets files to the regular files of the corpus, or ends the script.
corpus_files() {
  files=()
  local f
  if [ -d "$corpus" ]; then
    for f in "$corpus"/*; do
      if [ -f "$f" ]; then files+=("$f"); fi
    done
  fi
  if ((${#files[@]} == 0)); then
    echo "process.sh: no corpus in $corpus: make it with bench/corpus.sh $corpus, or set CORPUS" >&2
    exit 1
  fi
}

scaling() {
  corpus_files
  local input=$work/big
  : >"$input"
  while (($(stat -c %s "$input") < scaleMib * 1048576)); do cat "${files[@]}" >>"$input"; done
  local bytes
  bytes=$(stat -c %s "$input")
  "$torvane" -T1 "$input" "$work/big.st4" 2>/dev/null
  "$mellick" -T1 "$work/big.st4" "$work/big.back" 2>/dev/null
  cmp "$input" "$work/big.back" || { echo "process.sh: mellick does not restore the scaling input" >&2; exit 1; }
  rm -f "$work/big.back"

  local table=${plot%.png}.txt
  {
    echo "thread scaling: $bytes bytes (the corpus files of $corpus over and over), in $TMPDIR;"
    echo "median of $runs runs, MB/s with 1 MB = 10^6 bytes, speedup against -T1 of the same mode,"
    echo "peak RSS in KiB; pinned: the whole pipeline on cores 0,1 (taskset -c 0,1)"
    echo "$(date -u +%F), $(nproc) CPUs, $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2-)"
    load
  } | tee "$table"
  printf '%-8s %-6s %-6s %9s %7s %9s %9s %7s %9s %9s %7s\n' program pinned T files speedup peak \
    pipes speedup peak bound speedup | tee -a "$table"
  : >"$work/plot.dat"
  local prog name t pin in ref base_f base_p tf pf tp pp tb bound
  for prog in torvane mellick; do
    if [ $prog = torvane ]; then in=$input; ref=$work/big.st4; else in=$work/big.st4; ref=$input; fi
    for pin in "" 0,1; do
      base_f="" base_p=""
      for t in $threads; do
        [ -n "$pin" ] && [ "$t" != 1 ] && [ "$t" != 2 ] && continue
        name=${!prog}
        measure files "$pin" "$name" "$t" "$in" "$work/out"
        tf=$secs pf=$peak
        cmp -s "$ref" "$work/out" || { echo "process.sh: $prog -T$t through files differs from -T1" >&2; exit 1; }
        measure pipes "$pin" "$name" "$t" "$in" "$work/out"
        tp=$secs pp=$peak
        cmp -s "$ref" "$work/out" || { echo "process.sh: $prog -T$t through pipes differs from -T1" >&2; exit 1; }
        if [ "$t" = 1 ]; then base_f=$tf base_p=$tp; fi
        # -T0 picks its own count, so it has neither a bound nor a place on
        # the thread axis.
        bound="- -"
        if [ "$t" != 0 ]; then
          measure_bound "$pin" "$name" "$t" "$in"
          tb=$secs
          bound="$(mbs "$bytes" "$tb") $(ratio "$base_f" "$tb")"
        fi
        printf '%-8s %-6s %-6s %9s %7s %9d %9s %7s %9d %9s %7s\n' $prog "${pin:-no}" "$t" \
          "$(mbs "$bytes" "$tf")" "$(ratio "$base_f" "$tf")" "$pf" \
          "$(mbs "$bytes" "$tp")" "$(ratio "$base_p" "$tp")" "$pp" $bound | tee -a "$table"
        if [ "$t" != 0 ]; then
          echo "$prog ${pin:-all} $t $(ratio "$base_f" "$tf") $(ratio "$base_p" "$tp") ${bound#* }" >>"$work/plot.dat"
        fi
      done
    done
  done
  load | tee -a "$table"
  draw "$work/plot.dat" "$plot" "$bytes"
}

# The speedup curves, one per program and mode, against the ideal line.
draw() {
  local data=$1 png=$2 bytes=$3 title
  if ! command -v gnuplot >/dev/null; then
    echo "process.sh: no plot: needs gnuplot (Debian gnuplot-nox)" >&2
    return 0
  fi
  title="$(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//'), $(nproc) CPUs, $((bytes / 1048576)) MiB, $(date -u +%F)"
  local p
  for p in torvane mellick; do
    awk -v p=$p '$1 == p && $2 == "all"' "$data" >"$work/$p.all"
    awk -v p=$p '$1 == p && $2 != "all"' "$data" >"$work/$p.pinned"
  done
  gnuplot <<EOF
set terminal pngcairo size 900,600 font ",11"
set output "$png"
set title "whole-process speedup against -T1: $title"
set xlabel "threads (-T)"
set ylabel "speedup"
set key top left
set grid
set logscale xy 2
set xtics (1, 2, 4, 8, 15)
set ytics (0.5, 1, 2, 4, 8, 15)
set xrange [0.9:17]
set yrange [0.45:17]
set style line 1 linecolor rgb "#1f5fbf" linewidth 2 pointtype 7
set style line 2 linecolor rgb "#1f5fbf" linewidth 2 pointtype 5 dashtype 3
set style line 3 linecolor rgb "#c0392b" linewidth 2 pointtype 7
set style line 4 linecolor rgb "#c0392b" linewidth 2 pointtype 5 dashtype 3
plot x title "ideal" dashtype 2 linecolor rgb "gray", \\
  "$work/torvane.all" using 3:4 with linespoints linestyle 1 title "torvane, files", \\
  "$work/torvane.all" using 3:5 with linespoints linestyle 2 title "torvane, pipes", \\
  "$work/mellick.all" using 3:4 with linespoints linestyle 3 title "mellick, files", \\
  "$work/mellick.all" using 3:5 with linespoints linestyle 4 title "mellick, pipes", \\
  "$work/torvane.all" using 3:6 with lines linecolor rgb "#1f5fbf" dashtype 4 title "torvane, k processes of -T1", \\
  "$work/mellick.all" using 3:6 with lines linecolor rgb "#c0392b" dashtype 4 title "mellick, k processes of -T1", \\
  "$work/torvane.pinned" using 3:4 with points linecolor rgb "#1f5fbf" pointtype 6 pointsize 2.5 title "torvane on 2 cores, files", \\
  "$work/torvane.pinned" using 3:5 with points linecolor rgb "#1f5fbf" pointtype 4 pointsize 2.5 title "torvane on 2 cores, pipes", \\
  "$work/mellick.pinned" using 3:4 with points linecolor rgb "#c0392b" pointtype 6 pointsize 2.5 title "mellick on 2 cores, files", \\
  "$work/mellick.pinned" using 3:5 with points linecolor rgb "#c0392b" pointtype 4 pointsize 2.5 title "mellick on 2 cores, pipes"
EOF
  echo "plot: $png"
}

made() {
  [ -x "$makedata" ] || { echo "process.sh: no $makedata" >&2; exit 1; }
  echo "whole processes on generated data in $TMPDIR, -T1, median of $runs runs; MB/s with 1 MB = 10^6 bytes; peak RSS in KiB"
  load
  printf '%-16s %10s %9s %8s %9s %8s\n' input bytes torvane peak mellick peak
  local k mib bytes tf pf ti pi
  : >"$work/times"
  for k in $kinds; do
    for mib in 2 64; do
      "$makedata" "$k" $((mib * 1048576)) >"$work/in"
      bytes=$(stat -c %s "$work/in")
      "$torvane" -T1 "$work/in" "$work/st4" 2>/dev/null
      measure files "" "$torvane" 1 "$work/in" "$work/out"
      tf=$secs pf=$peak
      measure files "" "$mellick" 1 "$work/st4" "$work/out"
      ti=$secs pi=$peak
      cmp -s "$work/in" "$work/out" || { echo "process.sh: mellick does not restore $k $mib MiB" >&2; exit 1; }
      printf '%-16s %10d %9s %8d %9s %8d\n' "$k $mib MiB" "$bytes" "$(mbs "$bytes" "$tf")" "$pf" "$(mbs "$bytes" "$ti")" "$pi"
      echo "$k $mib $tf $ti" >>"$work/times"
    done
  done
  echo
  echo "linearity: time of 64 MiB over time of 2 MiB (32 is linear for the work per byte);"
  echo "fixed: the cost of a run that does not grow with the input, from t = fixed + 32 blocks * block"
  line() { awk -v a="$1" -v b="$2" 'BEGIN {f = (32 * b - a) / 31; printf "%6.1f  fixed %5.1f ms  block %6.2f ms", a / b, 1000 * f, 1000 * (b - f)}'; }
  local kind f2 i2
  while read -r kind mib tf ti; do
    if [ "$mib" = 2 ]; then f2=$tf i2=$ti; else
      printf '%-8s torvane %s   mellick %s\n' "$kind" "$(line "$tf" "$f2")" "$(line "$ti" "$i2")"
    fi
  done <"$work/times"
  if ((large > 0)); then
    echo
    echo "peak RSS on a ${large} MiB text stream through a pipe, -T1 (flat means no growth with length)"
    printf 'torvane %8d KiB\n' "$("$makedata" text $((large * 1048576)) |
      /usr/bin/time -f '%M' -o "$work/peak" "$torvane" -T1 2>/dev/null >/dev/null; cat "$work/peak")"
    printf 'mellick %8d KiB\n' "$("$makedata" text $((large * 1048576)) | "$torvane" -T1 2>/dev/null |
      /usr/bin/time -f '%M' -o "$work/peak" "$mellick" -T1 2>/dev/null >/dev/null; cat "$work/peak")"
  fi
  load
}

case "${1:-}" in
  --scaling) scaling ;;
  --made) made ;;
  -*) sed -n '5,29s/^# \{0,1\}//p' "$0" >&2; exit 2 ;;
  "") corpus_files; per_file "${files[@]}" ;;
  *) per_file "$@" ;;
esac
