#!/usr/bin/env bash
# Velmor.exe does not depend on where the SDK lies: links it again, from the objects of a Windows
# build, with the SDK's libraries named through two other folders, and compares the programs.
#
#   scripts/windows/link-check.sh [BUILD-FOLDER]     # default: VELMOR_WINDOWS_BUILD or build-windows
#
# ld sorts a PE file's import sections by the paths it opened the import libraries by, and the
# system's come from the compiler's folders under /usr: the two folders lie one before /usr
# (in /tmp) and one after it (in /var/tmp), so an SDK path that reached the program would put Qt's
# DLLs before the system's in one and after them in the other. Prints "ok - ..." or "not ok - ...".
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
build=${1:-${VELMOR_WINDOWS_BUILD:-$PWD/build-windows}}
cmake_tree=$(cd "$build/cmake" && pwd)
fail() { echo "link-check: $*" >&2; exit 1; }

[ -f "$cmake_tree/build.ninja" ] || fail "no CMake build tree in $cmake_tree (scripts/windows/build.sh makes it)"
sdk=$(sed -n 's/^VELMOR_WINSDK:[A-Z]*=//p' "$cmake_tree/CMakeCache.txt")
[ -d "$sdk/prefix/lib" ] || fail "the build's SDK ($sdk) has no prefix/lib"
prefix=$sdk/prefix
# The time the build's PE header carries (scripts/windows/build.sh records it).
SOURCE_DATE_EPOCH=$(cat "$cmake_tree/velmor-source-date-epoch" 2>/dev/null) \
  || fail "$cmake_tree holds no finished build (no velmor-source-date-epoch)"
export SOURCE_DATE_EPOCH
link=$(cd "$cmake_tree" && ninja -t commands velmor | tail -n 1)
program=$(sed -n 's/.* -o \([^ ]*Velmor\.exe\) .*/\1/p' <<<"$link")
[ -n "$program" ] && [ -f "$cmake_tree/$program" ] || fail "no Velmor.exe linked in $cmake_tree: $link"

# The check swaps the SDK's folder in the link command: one that names nothing below it would
# compare three identical links and prove nothing.
[[ $link == *"$prefix/"* ]] || fail "the link command names nothing below $prefix: $link"

work=$(mktemp -d)
late=$(mktemp -d -p /var/tmp)
trap 'rm -rf "$work" "$late"' EXIT
relink() { # relink NAME FOLDER: Velmor.exe linked with the SDK named as FOLDER/sdk, in $work/NAME
  local name=$1 command
  ln -s "$prefix" "$2/sdk"
  mkdir -p "$work/$name"
  # The libraries' paths only ("PREFIX/"): a launcher's own arguments name the prefix alone.
  command=${link//"$prefix/"/"$2/sdk/"}
  command=${command/" -o $program "/" -o $work/$name/Velmor.exe "}
  command=$(sed 's|--out-implib,[^ ]*|--out-implib,'"$work/$name"'/implib.dll.a|' <<<"$command")
  (cd "$cmake_tree" && eval "$command") >"$work/$name.log" 2>&1 || { cat "$work/$name.log" >&2; fail "linking $name failed"; }
}
relink early "$work"
relink late "$late"

early_sum=$(sha256sum <"$work/early/Velmor.exe" | cut -d' ' -f1)
late_sum=$(sha256sum <"$work/late/Velmor.exe" | cut -d' ' -f1)
built_sum=$(sha256sum <"$cmake_tree/$program" | cut -d' ' -f1)
if [ "$early_sum" = "$late_sum" ] && [ "$early_sum" = "$built_sum" ]; then
  echo "ok - Velmor.exe linked with the SDK named from /tmp, from /var/tmp and from its own folder is the same program ($early_sum)"
else
  echo "# linked with the SDK in /tmp: $early_sum; in /var/tmp: $late_sum; as built: $built_sum"
  diff <(x86_64-w64-mingw32-objdump -p "$work/early/Velmor.exe" | grep 'DLL Name') \
       <(x86_64-w64-mingw32-objdump -p "$work/late/Velmor.exe" | grep 'DLL Name') | sed 's/^/# /' || true
  echo "not ok - Velmor.exe depends on the folder the SDK lies in"
  exit 1
fi
