#!/usr/bin/env bash
# Runs the example commands of README.md, of the documents under docs/ and of
# both manual pages, so that the documents cannot drift from the programs.
#
# An example command is a line that starts with "$ " (after its indentation) in
# a document or in a page as man shows it. Each document's commands run in
# order, as a reader would type them, in a scratch directory of their own that
# holds notes.txt, with the built programs first on PATH. Each runs with bash
# and pipefail, so a failing program inside a pipe is seen too, and must exit
# with status 0. The lines right under a command, at its indentation, up to a
# blank line or the next command, are its exact standard output; no lines
# means no standard output. Standard error is not compared: it carries the
# progress messages.
#
# The options and exit statuses that --help lists must be those the manual
# pages and docs/usage.md list, and the programs must take those options.
#
# The build and test commands of README.md are not marked; .ci/run runs the
# two at its top, and this test checks that every preset the documents name
# exists.
#
# usage: docs_test.sh SOURCE_DIR TORVANE MELLICK
set -euo pipefail

src=$1
torvane=$2
mellick=$3
work=$(mktemp -d "${TMPDIR:-/tmp}/st4docs.XXXXXX")
trap 'rm -rf "$work"' EXIT

mkdir "$work/bin"
ln -s "$torvane" "$work/bin/torvane"
ln -s "$mellick" "$work/bin/mellick"

# Two full blocks and three bytes more, so that the examples' round trips go
# through full blocks and the short final block.
seq 1 700000 > "$work/numbers"
head -c $((2 * 2097152 + 3)) "$work/numbers" > "$work/notes.txt"

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# Splits a document's text (standard input) into cases under directory $1:
# N.cmd holds a command, N.out the output shown under it.
extract() {
  local dir=$1 n=0 indent=0 open=0 line
  mkdir -p "$dir"
  while IFS= read -r line; do
    if [[ $line =~ ^([[:space:]]*)\$\ (.*)$ ]]; then
      n=$((n + 1))
      indent=${#BASH_REMATCH[1]}
      printf '%s\n' "${BASH_REMATCH[2]}" > "$dir/$n.cmd"
      : > "$dir/$n.out"
      open=1
    elif ((open)) && [[ -n ${line//[[:space:]]/} && ${line:0:indent} =~ ^[[:space:]]*$ ]]; then
      printf '%s\n' "${line:indent}" >> "$dir/$n.out"
    else
      open=0
    fi
  done
  echo "$n"
}

# Runs the cases of document $1 (a name for messages) from directory $2.
run_cases() {
  local doc=$1 dir=$2 count scratch i cmd
  count=$(find "$dir" -name '*.cmd' | wc -l)
  scratch="$work/run-${doc//\//_}"
  mkdir "$scratch"
  cp "$work/notes.txt" "$scratch/"
  for ((i = 1; i <= count; i++)); do
    cmd=$(cat "$dir/$i.cmd")
    if LC_ALL=C grep -q '[^ -~]' "$dir/$i.cmd" "$dir/$i.out"; then
      fail "$doc: example '$cmd' shows a character that is not plain ASCII, so it cannot be typed as shown"
      continue
    fi
    local status=0
    (cd "$scratch" && PATH="$work/bin:$PATH" LC_ALL=C timeout 120 bash -o pipefail -c "$cmd") \
      < /dev/null > "$work/stdout" 2> "$work/stderr" || status=$?
    if ((status != 0)); then
      fail "$doc: example '$cmd' exited with status $status"
      sed 's/^/    stderr: /' "$work/stderr" | tail -n 20 >&2
      continue
    fi
    if ! diff <(sed 's/[[:space:]]*$//' "$dir/$i.out") <(sed 's/[[:space:]]*$//' "$work/stdout") \
         > "$work/diff"; then
      fail "$doc: example '$cmd' printed other output than shown (< shown, > printed)"
      sed 's/^/    /' "$work/diff" | head -n 20 >&2
    fi
  done
  echo "$doc: $count example commands ran"
}

# What a reader sees: the page as groff lays it out for a terminal, without
# bold or underlining.
render() { groff -man -Tutf8 -P-cbou "$1"; }

check_doc() {
  local doc=$1 dir=$2 count
  count=$(extract "$dir")
  if ((count == 0)); then
    fail "$doc: no example commands found"
    return
  fi
  run_cases "$doc" "$dir"
}

check_doc README.md "$work/readme" < "$src/README.md"
# The documents under docs/ that show commands run them too; usage.md must.
for doc in "$src"/docs/*.md; do
  name=docs/$(basename "$doc")
  dir="$work/${name//\//_}"
  count=$(extract "$dir" < "$doc")
  if ((count > 0)); then
    run_cases "$name" "$dir"
  elif [[ $name == docs/usage.md ]]; then
    fail "$name: no example commands found"
  fi
done
for page in torvane mellick; do
  dir="$work/$page.1"
  check_doc "man/$page.1" "$dir" < <(render "$src/man/$page.1")
  # The pages promise a file round trip, a pipe with a compressor and a check
  # with cmp, for both programs.
  all=$(cat "$dir"/*.cmd 2>/dev/null || true)
  for word in torvane mellick cmp 'gzip|xz'; do
    grep -Eqw "$word" <<< "$all" || fail "man/$page.1: no example uses $word"
  done
done

# The options and exit statuses of each program, as its --help lists them, are
# those that its manual page (the tags of OPTIONS and EXIT STATUS) and the
# tables of docs/usage.md list; a row whose text says "torvane only" is not
# mellick's, and a status cell that says "no longer used" lists no status. Each
# option listed is one that the program takes, short and long.
help_options() {
  "$1" --help | grep -oE '^  (-[A-Za-z], |    )--[a-z]+' | grep -oE -- '-+[A-Za-z]+' | sort
}
help_statuses() {
  "$1" --help | sed -n '/^Exit status:/,$p' | tr '\n' ' ' | grep -oE '(:|,) [0-9]+ ' |
    grep -oE '[0-9]+' | sort
}
page_section() { render "$src/man/$1.1" | sed -n "/^$2\$/,/^[A-Z]/p"; }
page_options() {
  page_section "$1" OPTIONS | grep -E '^ {7}-' | grep -oE -- '(^|[ ,])(-[A-Za-z]|--[a-z]+)' |
    grep -oE -- '-+[A-Za-z]+' | sort -u
}
page_statuses() { page_section "$1" 'EXIT STATUS' | grep -oE '^ {7}[0-9]+' | tr -d ' ' | sort; }
readme_options() {
  sed -n '/^| option | |$/,/^$/p' "$src/docs/usage.md" | grep '^| `' |
    { if [[ $1 == torvane ]]; then cat; else grep -v 'torvane only'; fi; } |
    cut -d'|' -f2 | grep -oE -- '`(-[A-Za-z]|--[a-z]+)' | tr -d '`' | sort -u
}
readme_statuses() {
  local column=4
  [[ $1 == torvane ]] && column=3
  sed -n '/^| status | torvane | mellick |$/,/^$/p' "$src/docs/usage.md" | grep -E '^\| [0-9]+ \|' |
    awk -F'|' -v c="$column" '$c ~ /[^ ]/ && $c !~ /no longer used/ { print $2 }' | tr -d ' ' | sort
}
agree() {
  local what=$1 expected=$2 shown=$3
  [[ -n $expected ]] || fail "$what: nothing found in --help"
  [[ $expected == "$shown" ]] ||
    fail "$what: --help lists '$(echo $expected)', the document '$(echo $shown)'"
}
for page in torvane mellick; do
  program=$work/bin/$page
  options=$(help_options "$program")
  statuses=$(help_statuses "$program")
  agree "man/$page.1 OPTIONS" "$options" "$(page_options "$page")"
  agree "docs/usage.md options of $page" "$options" "$(readme_options "$page")"
  agree "man/$page.1 EXIT STATUS" "$statuses" "$(page_statuses "$page")"
  agree "docs/usage.md statuses of $page" "$statuses" "$(readme_statuses "$page")"
  while read -r option; do
    argument=$option
    if "$program" --help | grep -qE -- "^  -[A-Za-z], $option=|^  $option, --[a-z]+="; then
      [[ $option == --* ]] && argument+="=1" || argument+="1"
    fi
    "$program" "$argument" --help > /dev/null 2>&1 || fail "$page does not take $option, which --help lists"
  done <<< "$options"
done

# Every preset that README.md and docs/ name must exist, or their commands fail as written.
presets=$(cd "$src" && cmake --list-presets=all)
list_of() { awk -v kind="$1" '/^Available/ { on = ($2 == kind) } on && /^  "/' <<< "$presets" | tr -d ' "'; }
check_presets() {
  local kind=$1 pattern=$2 name
  while read -r name; do
    [[ -z $name ]] && continue
    list_of "$kind" | grep -qx "$name" || fail "the documents name $kind preset '$name', which does not exist"
  done < <(cat "$src/README.md" "$src"/docs/*.md | grep -oE "$pattern [a-z]+" | awk '{ print $NF }' |
           sort -u)
}
check_presets configure 'cmake --preset'
check_presets build 'cmake --build --preset'
check_presets test 'ctest --preset'
check_presets workflow 'cmake --workflow --preset'

if ((failures)); then
  echo "$failures documentation checks failed" >&2
  exit 1
fi
echo "every example works as documented"
