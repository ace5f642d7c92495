#!/usr/bin/env bash
# The magic(5) entry that is installed with the programs: file(1) names a
# checked stream that torvane -C writes, alone and before the system's own
# entries, with its MIME type; and calls a plain stream data, as the plain
# form has no magic.
#
# usage: magic_test.sh MAGIC TORVANE
set -euo pipefail

magic=$1
torvane=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/st4magic.XXXXXX")
trap 'rm -rf "$work"' EXIT

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

printf abracadabra >"$work/text"
seq 1 1000000 >"$work/numbers"
: >"$work/empty"
system=$(file --version | sed -n 's/^magic file from //p')
for input in text numbers empty; do
  "$torvane" -q -C "$work/$input" "$work/$input.st4c"
  "$torvane" -q "$work/$input" "$work/$input.st4"
  for path in "$magic" "$magic:$system"; do
    named=$(file -b -m "$path" "$work/$input.st4c")
    [[ $named == "ST4 checked stream (order-4 sort transform), version 1" ]] ||
      fail "file -m $path calls the checked stream of $input '$named'"
  done
  mime=$(file -b --mime-type -m "$magic" "$work/$input.st4c")
  [[ $mime == application/x-st4 ]] || fail "the checked stream of $input is of type '$mime'"
  if [[ -s $work/$input.st4 ]]; then
    plain=$(file -b -m "$magic" "$work/$input.st4")
    [[ $plain == data ]] || fail "file -m calls the plain stream of $input '$plain', not data"
  fi
done

if ((failures)); then
  exit 1
fi
echo "file -m $magic names the checked form and calls the plain form data"
