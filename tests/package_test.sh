#!/usr/bin/env bash
# Builds the Debian package from the build tree with cpack, unpacks it into a
# temporary root with dpkg -x, and checks that the installed programs restore a
# file exactly and that man finds and shows their pages.
#
# usage: package_test.sh BUILD_DIR VERSION
set -euo pipefail

build=$1
version=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/st4deb.XXXXXX")
trap 'rm -rf "$work"' EXIT

if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" > "$work/cpack.log" 2>&1; then
  cat "$work/cpack.log" >&2
  exit 1
fi
debs=("$work"/out/*.deb)
if ((${#debs[@]} != 1)) || [[ ! -f ${debs[0]} ]]; then
  echo "FAIL: cpack made no single .deb: ${debs[*]}" >&2
  exit 1
fi
deb=${debs[0]}

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

dpkg-deb --field "$deb" Package Version > "$work/fields"
grep -qx "Package: torvane" "$work/fields" || fail "package name: $(cat "$work/fields")"
grep -qx "Version: $version" "$work/fields" || fail "package version: $(cat "$work/fields")"
# dpkg-shlibdeps must have found the package of every shared library the
# programs load.
depends=$(dpkg-deb --field "$deb" Depends)
for program in torvane mellick; do
  for lib in $(ldd "$build/$program" | awk '$2 == "=>" && $3 ~ /^\// { print $3 }'); do
    owner=$(dpkg -S "$lib" 2>/dev/null || dpkg -S "$(realpath "$lib")" 2>/dev/null)
    owner=${owner%%:*}
    [ -n "$owner" ] || fail "no package owns $lib"
    grep -q "$owner" <<< "$depends" || fail "Depends lacks $owner for $lib: $depends"
  done
done

dpkg-deb --contents "$deb" | awk '{ print $NF }' > "$work/contents"
for file in ./usr/bin/torvane ./usr/bin/mellick \
            ./usr/share/man/man1/torvane.1 ./usr/share/man/man1/mellick.1; do
  grep -qx "$file" "$work/contents" || fail "the package lacks $file"
done

root="$work/root"
dpkg -x "$deb" "$root"

# Two full blocks and a short final one, through files and through a pipe.
seq 1 700000 > "$work/numbers"
head -c $((2 * 2097152 + 3)) "$work/numbers" > "$work/data"
if "$root/usr/bin/torvane" "$work/data" "$work/data.st4" 2> "$work/err" &&
   "$root/usr/bin/mellick" "$work/data.st4" "$work/data.back" 2>> "$work/err"; then
  cmp "$work/data" "$work/data.back" || fail "the installed programs did not restore the file"
else
  fail "the installed programs failed on a file round trip: $(cat "$work/err")"
fi
if ! "$root/usr/bin/torvane" < "$work/data" 2> /dev/null | "$root/usr/bin/mellick" 2> /dev/null |
     cmp - "$work/data"; then
  fail "the installed programs did not restore the file through a pipe"
fi

# man looks the pages up by name in the unpacked tree, as it will under /usr.
if command -v man > /dev/null; then
  for page in torvane mellick; do
    shown=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -M "$root/usr/share/man" "$page" 2> "$work/err") \
      || true
    [[ -s $work/err ]] && fail "man $page warns: $(cat "$work/err")"
    grep -q "^ *$page - " <<< "$shown" || fail "man $page does not show its NAME line"
  done
fi

if ((failures)); then
  exit 1
fi
echo "package $(basename "$deb") installs working programs and pages"
