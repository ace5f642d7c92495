#!/usr/bin/env bash
# Checks that the manual pages show cleanly: no groff warnings, none from man
# either where it is installed, a NAME line that whatis can index, the
# sections every page of its section has, the project version in the title
# line, and no line wider than an 80-column terminal. With --header, a page of
# section 3 must also show every function and macro of that header in its
# SYNOPSIS, and name every function in its NAME line, so that whatis finds
# the page by any of them.
#
# usage: lint.sh [--header HEADER] VERSION PAGE...
set -uo pipefail

header=
if [[ ${1-} == --header ]]; then
  header=$2
  shift 2
fi
version=$1
shift
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# The text of section $2 of page $1 as a wide terminal shows it.
section_text() {
  groff -man -Tascii -P-cbou -rLL=200n "$1" | awk -v want="$2" '/^[A-Z]/ { on = ($0 == want); next } on'
}

for page in "$@"; do
  file=$(basename "$page")
  name=${file%.*}
  section=${file##*.}
  warnings=$(groff -man -Tutf8 -ww -z "$page" 2>&1)
  [[ -z $warnings ]] || fail "$name: groff warns: $warnings"
  if command -v man > /dev/null; then
    warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" 2>&1 > /dev/null)
    [[ -z $warnings ]] || fail "$name: man warns: $warnings"
  fi
  if command -v lexgrog > /dev/null; then
    lexgrog "$page" > /dev/null 2>&1 || fail "$name: whatis cannot read its NAME section"
  fi
  grep -q "^\.TH ${name^^} $section [0-9-]* \"$name $version\"" "$page" \
    || fail "$name: the .TH line does not name section $section and version $version"
  case $section in
    1) required=(NAME SYNOPSIS DESCRIPTION OPTIONS FILES SIGNALS DIAGNOSTICS '"EXIT STATUS"' BUGS
                 EXAMPLES '"SEE ALSO"') ;;
    3) required=(NAME LIBRARY SYNOPSIS DESCRIPTION '"RETURN VALUE"' ATTRIBUTES BUGS EXAMPLES
                 '"SEE ALSO"') ;;
    *) fail "$name: no rules for pages of section $section"
       continue ;;
  esac
  for heading in "${required[@]}"; do
    grep -qx "\.SH $heading" "$page" || fail "$name: no $heading section"
  done
  wide=$(groff -man -Tascii -P-cbou -rLL=80n "$page" | awk 'length > 80')
  [[ -z $wide ]] || fail "$name: lines wider than 80 columns: $wide"

  if [[ $section == 3 && -n $header ]]; then
    synopsis=$(section_text "$page" SYNOPSIS)
    names=$(section_text "$page" NAME)
    for function in $(grep -E '^ST4_API ' "$header" | grep -oE '\bst4_[a-z0-9_]+\(' | tr -d '('); do
      grep -qF "$function(" <<< "$synopsis" || fail "$name: SYNOPSIS lacks $function"
      grep -qE "(^|[ ,])$function(,|$| )" <<< "$names" || fail "$name: NAME lacks $function"
    done
    # The include guard and the visibility attribute are not part of the API.
    for macro in $(grep -oE '^#define ST4_[A-Z0-9_]+' "$header" | awk '{ print $2 }' |
                   grep -vxE 'ST4_H|ST4_API'); do
      grep -qE "#define $macro( |$)" <<< "$synopsis" || fail "$name: SYNOPSIS lacks $macro"
    done
  fi
done

if ((failures)); then
  exit 1
fi
echo "manual pages clean: $*"
