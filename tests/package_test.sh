#!/usr/bin/env bash
# Builds the Debian packages from the build tree with cpack and checks them as
# a user of each would find them: the names, versions, sections and
# dependencies; the files of each and that no file is in two; the shared
# library's soname and exported symbols; the programs and a C program built
# against the unpacked libst4-dev, run from the unpacked tree; the pkg-config
# and CMake files pointing at where the package puts the library; the
# library and programs loading no libxxhash, whose XXH3 they hold, and the
# copyright file saying so; the magic(5) entry of the checked form;
# the pages that man finds; and no lintian errors where lintian is installed.
#
# usage: package_test.sh BUILD_DIR VERSION
set -euo pipefail

build=$1
version=$2
major=${version%%.*}
src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/st4deb.XXXXXX")
trap 'rm -rf "$work"' EXIT

if ! cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" > "$work/cpack.log" 2>&1; then
  cat "$work/cpack.log" >&2
  exit 1
fi

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

arch=$(dpkg --print-architecture)
runtime=libst4-$major
declare -A deb section
for package in "$runtime" libst4-dev torvane; do
  deb[$package]=$work/out/${package}_${version}_$arch.deb
done
section=([$runtime]=libs [libst4-dev]=libdevel [torvane]=utils)
made=$(cd "$work/out" && ls -- *.deb)
expected=$(for package in "${!deb[@]}"; do basename "${deb[$package]}"; done | sort)
if [[ $made != "$expected" ]]; then
  echo "FAIL: cpack made ${made//$'\n'/ }, not ${expected//$'\n'/ }" >&2
  exit 1
fi

# The packages of the shared libraries that ELF file $1 names as NEEDED, one a
# line, as dpkg-shlibdeps looks them up; "?NAME" for a library no package owns.
owners() {
  local needed lib owner
  for needed in $(objdump -p "$1" | awk '$1 == "NEEDED" { print $2 }'); do
    lib=$(ldd "$1" | awk -v name="$needed" '$1 == name && $2 == "=>" { print $3 }')
    if owner=$(dpkg -S "$lib" 2>/dev/null || dpkg -S "$(realpath "$lib")" 2>/dev/null); then
      echo "${owner%%:*}"
    else
      echo "?$needed"
    fi
  done
}

# The package names in a Depends field, one a line.
depends_names() { sed 's/([^)]*)//g; s/|/,/g' <<< "$1" | tr ',' '\n' | tr -d ' '; }

root=$work/root
for package in "${!deb[@]}"; do
  file=${deb[$package]}
  for field in Package Version Section; do
    want=$package
    [[ $field == Version ]] && want=$version
    [[ $field == Section ]] && want=${section[$package]}
    got=$(dpkg-deb --field "$file" "$field")
    [[ $got == "$want" ]] || fail "$package: $field is '$got', not '$want'"
  done
  dpkg-deb --contents "$file" | awk '$1 !~ /^d/ { print $6 }' | sed 's|^\./||' |
    sort > "$work/$package.files"
  docs=(copyright changelog.gz)
  # What changed in each version, with the packages installed by name.
  [[ $package == "$runtime" ]] || docs+=(CHANGELOG.md.gz)
  for doc in "${docs[@]}"; do
    grep -qx "usr/share/doc/$package/$doc" "$work/$package.files" ||
      fail "$package: no /usr/share/doc/$package/$doc"
  done
  dpkg -x "$file" "$root"
done
for package in libst4-dev torvane; do
  changelog=$root/usr/share/doc/$package/CHANGELOG.md.gz
  gzip -dc "$changelog" 2> /dev/null | cmp -s - "$src/CHANGELOG.md" ||
    fail "$package: /${changelog#"$root"/} is not CHANGELOG.md"
done
lib=$(grep -oE '^usr/lib(/[^/]+)?/libst4\.so\.'"$major"'$' "$work/$runtime.files" | xargs -r dirname)
[[ -n $lib ]] || { echo "FAIL: $runtime has no libst4.so.$major: $(cat "$work/$runtime.files")" >&2; exit 1; }

# What each package holds, beyond its documents; a file in two packages would
# stop them from being installed together.
want_files() {
  case $1 in
    "$runtime") printf '%s\n' "$lib/libst4.so.$major" "$lib/libst4.so.$version" ;;
    libst4-dev) printf '%s\n' usr/include/st4.h "$lib/libst4.so" "$lib/libst4.a" \
                  "$lib/pkgconfig/st4.pc" "$lib/cmake/st4/st4Config.cmake" \
                  "$lib/cmake/st4/st4ConfigVersion.cmake" "$lib/cmake/st4/st4Targets.cmake" \
                  usr/share/man/man3/st4.3.gz ;;
    torvane) printf '%s\n' usr/bin/torvane usr/bin/mellick usr/share/file/magic/st4 \
               usr/share/man/man1/torvane.1.gz usr/share/man/man1/mellick.1.gz ;;
  esac
}
for package in "${!deb[@]}"; do
  while read -r file; do
    grep -qx "$file" "$work/$package.files" || fail "$package lacks /$file"
  done < <(want_files "$package")
  # The library's files belong in the library packages only.
  if [[ $package == torvane ]] && grep -E '^usr/(include|lib)/' "$work/$package.files"; then
    fail "torvane holds library files"
  fi
done
doubled=$(cat "$work"/*.files | sort | uniq -d)
[[ -z $doubled ]] || fail "files in more than one package: $doubled"

# Pages and changelogs compressed as gzip -9n does: no file name, no time stamp.
while read -r file; do
  gzip -t "$root/$file" || fail "/$file is not gzip"
  header=$(od -An -tx1 -N8 "$root/$file" | tr -d ' ')
  [[ $header == 1f8b080000000000 ]] || fail "/$file keeps a name or time stamp: $header"
done < <(grep -hE '^usr/share/(man/.*|doc/.*/(changelog|CHANGELOG\.md))\.gz$' "$work"/*.files)
while read -r file; do
  fail "uncompressed page /$file"
done < <(grep -hE '^usr/share/man/man[0-9]/[^/]*[0-9]$' "$work"/*.files)
grep -q '^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/$' \
  "$root/usr/share/doc/torvane/copyright" || fail "copyright is not in the machine-readable format"

# Dependencies: each package with ELF files depends on the owner of every
# shared library they load; libst4-dev on the library of its very version;
# and the library's shlibs file gives whatever links it a dependency on it.
for package in "$runtime" torvane; do
  depends=$(dpkg-deb --field "${deb[$package]}" Depends)
  for file in $(grep -E '^usr/(bin/|lib/.*\.so\.)' "$work/$package.files"); do
    [[ -L $root/$file ]] && continue
    for owner in $(owners "$root/$file"); do
      if [[ $owner == \?* ]]; then
        fail "$package: no package owns ${owner#\?}, which /$file needs"
      elif ! depends_names "$depends" | grep -qxF "$owner"; then
        fail "$package: Depends lacks $owner for /$file: $depends"
      fi
    done
  done
done
depends=$(dpkg-deb --field "${deb[libst4-dev]}" Depends)
grep -qE "(^|, )$runtime \(= $version\)(,|$)" <<< "$depends" ||
  fail "libst4-dev: Depends is '$depends', not on $runtime (= $version)"
# XXH3 is compiled in from xxhash.h: nothing loads libxxhash, and the
# copyright file carries xxHash's notice, as its license asks of binaries.
for file in "$lib/libst4.so.$version" usr/bin/torvane usr/bin/mellick; do
  if objdump -p "$root/$file" | grep -q 'NEEDED.*libxxhash'; then
    fail "/$file loads libxxhash"
  fi
done
for package in "${!deb[@]}"; do
  grep -q '^License: BSD-2-clause$' "$root/usr/share/doc/$package/copyright" &&
    grep -q 'Yann Collet' "$root/usr/share/doc/$package/copyright" ||
    fail "$package: the copyright file lacks xxHash's notice"
done
dpkg-deb --ctrl-tarfile "${deb[$runtime]}" | tar -x -C "$work" ./shlibs ./triggers 2>/dev/null ||
  fail "$runtime has no shlibs or no triggers file"
[[ $(cat "$work/shlibs" 2>/dev/null) == "libst4 $major $runtime (>= $version)" ]] ||
  fail "$runtime: shlibs is '$(cat "$work/shlibs" 2>/dev/null)'"
grep -qx 'activate-noawait ldconfig' "$work/triggers" 2>/dev/null ||
  fail "$runtime: no ldconfig trigger"

# The shared library: named by its major version, exporting the functions of
# st4.h and nothing else.
so=$root/$lib/libst4.so.$version
soname=$(objdump -p "$so" | awk '$1 == "SONAME" { print $2 }')
[[ $soname == "libst4.so.$major" ]] || fail "SONAME is '$soname', not libst4.so.$major"
nm -D --defined-only "$so" | awk '{ print $NF }' | sort > "$work/exported"
others=$(grep -v '^st4_' "$work/exported" || true)
[[ -z $others ]] || fail "libst4.so exports more than st4_ symbols: $others"
grep -E '^ST4_API ' "$src/include/st4.h" | grep -oE '\bst4_[a-z0-9_]+\(' | tr -d '(' | sort \
  > "$work/declared"
missing=$(comm -23 "$work/declared" "$work/exported")
[[ -z $missing ]] || fail "libst4.so does not export: $missing"

# The programs link the library statically and run from the unpacked tree.
for program in torvane mellick; do
  if readelf -d "$root/usr/bin/$program" | grep -q 'NEEDED.*libst4'; then
    fail "$program loads libst4.so"
  fi
done
seq 1 700000 > "$work/numbers"
head -c $((2 * 2097152 + 3)) "$work/numbers" > "$work/data"
if "$root/usr/bin/torvane" "$work/data" "$work/data.st4" 2> "$work/err" &&
   "$root/usr/bin/mellick" "$work/data.st4" "$work/data.back" 2>> "$work/err"; then
  cmp "$work/data" "$work/data.back" || fail "the installed programs did not restore the file"
else
  fail "the installed programs failed on a file round trip: $(cat "$work/err")"
fi
if ! "$root/usr/bin/torvane" -T 2 < "$work/data" 2> /dev/null |
     "$root/usr/bin/mellick" -T 2 2> /dev/null | cmp - "$work/data"; then
  fail "the installed programs did not restore the file through a pipe"
fi
if "$root/usr/bin/torvane" -C "$work/data" "$work/data.st4c" 2> "$work/err" &&
   "$root/usr/bin/mellick" "$work/data.st4c" "$work/data.back" 2>> "$work/err"; then
  cmp "$work/data" "$work/data.back" || fail "the installed programs did not restore a checked stream"
else
  fail "the installed programs failed on a checked stream: $(cat "$work/err")"
fi
# file(1) names the checked form with the installed entry; the plain form has no magic.
if command -v file > /dev/null; then
  named=$(file -b -m "$root/usr/share/file/magic/st4" "$work/data.st4c")
  [[ $named == "ST4 checked stream (order-4 sort transform), version 1" ]] ||
    fail "file -m with the installed entry calls a checked stream '$named'"
  named=$(file -b -m "$root/usr/share/file/magic/st4" "$work/data.st4")
  [[ $named == data ]] || fail "file -m with the installed entry calls a plain stream '$named'"
fi

# A C program built against the unpacked libst4-dev and run on the unpacked
# libst4-1, which must be the library it loads, in the version packaged.
cat > "$work/version.c" <<'EOF'
#include <stdio.h>
#include <st4.h>
int main(void) {
  printf("%s %u\n", st4_version_string(), st4_version_number());
  return st4_version_number() == ST4_VERSION_NUMBER ? 0 : 1;
}
EOF
number=$(awk -F. '{ print $1 * 10000 + $2 * 100 + $3 }' <<< "$version")
export LD_LIBRARY_PATH=$root/$lib
# Builds program $1 from C file $2 against the unpacked tree; false on failure.
build_against_package() {
  local loaded
  if ! cc -std=c99 -Wall -Werror -o "$1" "$2" -I"$root/usr/include" -L"$root/$lib" -lst4 \
       2> "$work/err"; then
    fail "cc of $(basename "$2") against libst4-dev failed: $(cat "$work/err")"
    return 1
  fi
  loaded=$(ldd "$1" | awk '$1 == "libst4.so.'"$major"'" { print $3 }')
  [[ $loaded == "$root/$lib/libst4.so.$major" ]] || fail "$(basename "$1") loads libst4 from '$loaded'"
}
if build_against_package "$work/version" "$work/version.c"; then
  [[ $("$work/version") == "$version $number" ]] || fail "the library says it is '$("$work/version")'"
fi
stream=$(printf abracadabra | "$root/usr/bin/torvane" 2> /dev/null | od -An -tx1)
if build_against_package "$work/example" "$src/examples/example.c"; then
  [[ $("$work/example" | sed -n 2p) == "$stream" ]] ||
    fail "example.c built against the package printed another stream than torvane writes"
fi

# st4.pc and the CMake package name the places where the packages put things.
pc_libdir=$(PKG_CONFIG_PATH=$root/$lib/pkgconfig pkg-config --variable=libdir st4 2>/dev/null || true)
pc_includedir=$(PKG_CONFIG_PATH=$root/$lib/pkgconfig pkg-config --variable=includedir st4 2>/dev/null ||
                true)
[[ $pc_libdir == "/$lib" && $pc_includedir == /usr/include ]] ||
  fail "st4.pc names libdir '$pc_libdir' and includedir '$pc_includedir', not /$lib and /usr/include"
# A C project, with no C++ enabled, links the static library as well, as the
# README and st4(3) say: example.c reaches the library's C++ parts.
# A program of the checked form, linked with the static library through the
# CMake package.
cat > "$work/checked.c" <<'EOF'
#include <stdio.h>
#include <st4.h>
int main(void) {
  const uint8_t in[] = "abracadabra";
  uint8_t stream[128], out[16];
  size_t n = 0, m = 0;
  if (st4_encode2(in, 11, stream, sizeof stream, &n, 1, ST4_FLAG_CHECKED) != ST4_OK) return 1;
  if (st4_decode(stream, n, out, sizeof out, &m, 1) != ST4_OK || m != 11) return 1;
  printf("%zu\n", n);
  return 0;
}
EOF
mkdir "$work/consumer"
cat > "$work/consumer/CMakeLists.txt" <<EOF
cmake_minimum_required(VERSION 3.20)
project(consumer LANGUAGES C)
find_package(st4 $major REQUIRED)
add_executable(version_shared ../version.c)
target_link_libraries(version_shared PRIVATE st4::st4)
add_executable(example_static "$src/examples/example.c")
target_link_libraries(example_static PRIVATE st4::st4_static)
add_executable(checked_static ../checked.c)
target_link_libraries(checked_static PRIVATE st4::st4_static)
EOF
if cmake -S "$work/consumer" -B "$work/consumer/build" -DCMAKE_PREFIX_PATH="$root/usr" \
     > "$work/err" 2>&1 && cmake --build "$work/consumer/build" >> "$work/err" 2>&1; then
  [[ $("$work/consumer/build/version_shared") == "$version $number" ]] ||
    fail "find_package(st4) in the package built a program that does not run"
  [[ $("$work/consumer/build/example_static" | sed -n 2p) == "$stream" ]] ||
    fail "example.c linked to st4::st4_static printed another stream than torvane writes"
  if readelf -d "$work/consumer/build/example_static" | grep -q 'NEEDED.*libst4'; then
    fail "example.c linked to st4::st4_static loads libst4.so"
  fi
  [[ $("$work/consumer/build/checked_static") == 61 ]] ||
    fail "a program linked with the packaged static library did not write the checked form"
else
  fail "find_package(st4) in the unpacked libst4-dev failed: $(tail -n 20 "$work/err")"
fi
unset LD_LIBRARY_PATH

# man looks the pages up by name in the unpacked tree, as it will under /usr.
if command -v man > /dev/null; then
  for page in 1:torvane 1:mellick 3:st4; do
    shown=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -M "$root/usr/share/man" "${page%:*}" "${page#*:}" \
      2> "$work/err") || true
    [[ -s $work/err ]] && fail "man $page warns: $(cat "$work/err")"
    grep -q "^ *${page#*:} - \|^ *${page#*:}, " <<< "$shown" || fail "man $page does not show its NAME line"
  done
fi

if command -v lintian > /dev/null; then
  lintian --fail-on none "${deb[@]}" > "$work/lintian" 2>&1 || true
  grep -v '^running with root privileges' "$work/lintian" || true
  if grep -q '^E: ' "$work/lintian"; then
    fail "lintian reports errors"
  fi
else
  echo "lintian is not installed: not run"
fi

if ((failures)); then
  exit 1
fi
echo "packages ${made//$'\n'/ } install a working library, programs and pages"
