#!/usr/bin/env bash
# Checks that the manual pages show cleanly: no groff warnings, none from man
# either where it is installed, a NAME line that whatis can index, the
# sections every page has, the project version in the title line, and no line
# wider than an 80-column terminal.
#
# usage: lint.sh VERSION PAGE...
set -uo pipefail

version=$1
shift
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

for page in "$@"; do
  name=$(basename "$page" .1)
  warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1)
  [[ -z $warnings ]] || fail "$name: groff warns: $warnings"
  if command -v man > /dev/null; then
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 > /dev/null)
    [[ -z $warnings ]] || fail "$name: man warns: $warnings"
  fi
  if command -v lexgrog > /dev/null; then
    lexgrog "$page" > /dev/null 2>&1 || fail "$name: whatis cannot read its NAME section"
  fi
  grep -q "^\.TH ${name^^} 1 [0-9-]* \"$name $version\"" "$page" \
    || fail "$name: the .TH line does not name version $version"
  for section in NAME SYNOPSIS DESCRIPTION FILES DIAGNOSTICS '"EXIT STATUS"' EXAMPLES '"SEE ALSO"'; do
    grep -qx "\.SH $section" "$page" || fail "$name: no $section section"
  done
  wide=$(groff -man -Tascii -P-cbou -rLL=80n "$page" | awk 'length > 80')
  [[ -z $wide ]] || fail "$name: lines wider than 80 columns: $wide"
done

if ((failures)); then
  exit 1
fi
echo "manual pages clean: $*"
