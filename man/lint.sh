#!/usr/bin/env bash
# Checks that the manual pages show cleanly: no groff warnings, none from man
# either where it is installed, a NAME line that whatis can index, the
# sections every page of its section has, the project version in the title
# line, and no line wider than an 80-column terminal. With --header, the
# SYNOPSIS of a page of section 3 must copy that header: every macro with its
# value, every prototype, typedef and struct as the header declares it, and
# nothing the header does not; and its NAME line must name every function,
# so that whatis finds the page by any of them.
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

# What C text declares at file scope, as a C compiler sees it, one a line:
# "macro<TAB>NAME<TAB>VALUE" for each #define and "decl<TAB>NAME<TAB>TEXT" for
# each declaration, NAME being what it declares. Comments go, continued lines
# are joined, C++-only lines (#ifdef __cplusplus) are left out, and white
# space is kept only between two words, so that "char* f(void)" and
# "char *f (void)" compare equal. Both st4.h and a SYNOPSIS rendered as text
# read this way.
declarations() {
  awk '
    function norm(s,   out, k, c) {
      gsub(/[ \t\n]+/, " ", s)
      sub(/^ /, "", s)
      sub(/ $/, "", s)
      out = ""
      for (k = 1; k <= length(s); k++) {
        c = substr(s, k, 1)
        if (c == " " && (index(punct, substr(s, k - 1, 1)) || index(punct, substr(s, k + 1, 1))))
          continue
        out = out c
      }
      return out
    }
    # The name a normalised declaration declares: a typedef its last word, a
    # pointer-to-function typedef the name in (*name), a function its own.
    function declared(s,   t) {
      t = s
      if (t ~ /^typedef/ && t !~ /}/ && match(t, /\(\*[A-Za-z_][A-Za-z0-9_]*\)/))
        return substr(t, RSTART + 2, RLENGTH - 3)
      if (t ~ /^typedef/) {
        sub(/;$/, "", t)
        match(t, /[A-Za-z_][A-Za-z0-9_]*$/)
        return substr(t, RSTART, RLENGTH)
      }
      if (match(t, /[A-Za-z_][A-Za-z0-9_]*\(/))
        return substr(t, RSTART, RLENGTH - 1)
      return t
    }
    BEGIN { punct = "*(),;[]{}" }
    { text = text $0 "\n" }
    END {
      while ((i = index(text, "/*")) > 0) {
        rest = substr(text, i + 2)
        text = substr(text, 1, i - 1) " " substr(rest, index(rest, "*/") + 2)
      }
      gsub(/\\\n/, " ", text)
      n = split(text, lines, "\n")
      skip = 0
      code = ""
      for (k = 1; k <= n; k++) {
        line = lines[k]
        if (line ~ /^[ \t]*#/) {
          sub(/^[ \t]*#[ \t]*/, "", line)
          if (skip) {
            if (line ~ /^if/) skip++
            else if (line ~ /^endif/) skip--
            else if (line ~ /^else/ && skip == 1) skip = 0
          } else if (line ~ /^ifdef[ \t]+__cplusplus/) {
            skip = 1
          } else if (line ~ /^define[ \t]/) {
            sub(/^define[ \t]+/, "", line)
            match(line, /^[A-Za-z_][A-Za-z0-9_]*(\([^)]*\))?/)
            printf "macro\t%s\t%s\n", substr(line, 1, RLENGTH), norm(substr(line, RLENGTH + 1))
          }
          continue
        }
        if (skip) continue
        # ST4_API marks what the library exports; it is no part of a prototype.
        sub(/^[ \t]*ST4_API[ \t]+/, "", line)
        code = code " " line
      }
      depth = 0
      statement = ""
      for (k = 1; k <= length(code); k++) {
        c = substr(code, k, 1)
        statement = statement c
        if (c == "{") depth++
        else if (c == "}") depth--
        else if (c == ";" && depth == 0) {
          statement = norm(statement)
          printf "decl\t%s\t%s\n", declared(statement), statement
          statement = ""
        }
      }
    }
  ' "$@"
}

# The integer value of C expression $1, with the macros of the caller's array
# macro_value put in (a bounded number, against a macro defined by itself),
# or nothing when it is not a plain integer expression.
integer_value() {
  local expression=$1 name count=0
  while [[ $expression =~ (ST4_[A-Z0-9_]+) ]] && ((count++ < 100)); do
    name=${BASH_REMATCH[1]}
    [[ -n ${macro_value[$name]+set} ]] || return 0
    expression=${expression/"$name"/"(${macro_value[$name]})"}
  done
  [[ $expression =~ ^[-0-9\ ()+*/]+$ ]] || return 0
  echo $((expression))
}

# Compares the SYNOPSIS of page $2 (named $1 in messages) with header $3.
# A macro may show the value of the header's expression (10400 for
# MAJOR * 10000 + MINOR * 100 + PATCH), as a reader wants it.
check_synopsis() {
  local name=$1 page=$2 header=$3 kind key text
  local -A macro_value declaration shown_value shown_declaration
  while IFS=$'\t' read -r kind key text; do
    case $kind in
      macro) macro_value[$key]=$text ;;
      decl) declaration[$key]=$text ;;
    esac
  done < <(declarations "$header")
  # The include guard and the visibility attribute are not part of the API.
  unset 'macro_value[ST4_H]' 'macro_value[ST4_API]'
  while IFS=$'\t' read -r kind key text; do
    case $kind in
      macro) shown_value[$key]=$text ;;
      decl) shown_declaration[$key]=$text ;;
    esac
  done < <(section_text "$page" SYNOPSIS | declarations)

  local header_name want got got_number want_number
  header_name=$(basename "$header")
  for key in $(printf '%s\n' "${!macro_value[@]}" | sort); do
    want=${macro_value[$key]}
    if [[ -z ${shown_value[$key]+set} ]]; then
      fail "$name: SYNOPSIS lacks '#define $key $want' of $header_name"
      continue
    fi
    got=${shown_value[$key]}
    [[ $got == "$want" ]] && continue
    got_number=$(integer_value "$got")
    want_number=$(integer_value "$want")
    [[ -n $want_number && $got_number == "$want_number" ]] ||
      fail "$name: SYNOPSIS defines $key as '$got', $header_name as '$want'"
  done
  for key in $(printf '%s\n' "${!shown_value[@]}" | sort); do
    [[ -n ${macro_value[$key]+set} ]] ||
      fail "$name: SYNOPSIS defines $key, which $header_name does not"
  done
  for key in $(printf '%s\n' "${!declaration[@]}" | sort); do
    want=${declaration[$key]}
    got=${shown_declaration[$key]-}
    if [[ -z $got ]]; then
      fail "$name: SYNOPSIS lacks '$want' of $header_name"
    elif [[ $got != "$want" ]]; then
      fail "$name: SYNOPSIS declares $key as '$got', $header_name as '$want'"
    fi
  done
  for key in $(printf '%s\n' "${!shown_declaration[@]}" | sort); do
    [[ -n ${declaration[$key]+set} ]] ||
      fail "$name: SYNOPSIS declares $key, which $header_name does not: '${shown_declaration[$key]}'"
  done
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
    check_synopsis "$name" "$page" "$header"
    names=$(section_text "$page" NAME)
    for function in $(grep -E '^ST4_API ' "$header" | grep -oE '\bst4_[a-z0-9_]+\(' | tr -d '('); do
      grep -qE "(^|[ ,])$function(,|$| )" <<< "$names" || fail "$name: NAME lacks $function"
    done
  fi
done

if ((failures)); then
  exit 1
fi
echo "manual pages clean: $*"
