#!/usr/bin/env bash
# Cross-builds Velmor for Windows (x86_64, mingw-w64 with posix threads) against the Velmor Windows
# SDK, then lays out the install tree and checks that every DLL it needs is in it.
#
#   scripts/windows/build.sh            # into build-windows/
#   VELMOR_WINDOWS_BUILD=/tmp/w scripts/windows/build.sh
#
# The SDK: $VELMOR_WINSDK, else ../shared/winsdk beside the project, else /work/shared/winsdk (the
# shared folder of the machines this project is built on, for a checkout that lies elsewhere). It
# may be the folder holding velmor-winsdk-*.tar.xz with velmor-winsdk.sha256 (unpacked here after
# checking the digest, and again only when the digest changes) or an SDK unpacked already (holding
# prefix/). `scripts/windows/build.sh --sdk-location` prints where it is found and builds nothing
# (exit code 1: nowhere).
#
# Layout of the build folder:
#   winsdk/velmor-winsdk/   the unpacked SDK (with winsdk/digest, the digest it was unpacked from)
#   cmake/                  the CMake build tree: Velmor.exe in cmake/client, tests in cmake/tests
#   install/                what a user gets: Velmor.exe, its DLLs, plug-ins and QML modules
#
#   releases/windows/<build>/  the release made from install/ by scripts/make-release.py, signed
#
# Signing: the release is signed like the Linux ones (make-release.py --signing-key) with
# $VELMOR_RELEASE_SIGNING_KEY, and the program is built with the matching public key, so it
# installs only releases signed with it. Without that key, a throwaway key made once in the build
# folder (release-key.pem) takes its place, for tests only.
#
# Environment: VELMOR_BUILD_NUMBER (default 1), VELMOR_RELEASE_SIGNING_KEY,
# VELMOR_WINDOWS_TESTS=OFF to build the program only, JOBS (default: the number of CPUs).
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."
project=$PWD

build=${VELMOR_WINDOWS_BUILD:-$project/build-windows}
mkdir -p "$build"
build=$(cd "$build" && pwd)
jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}

say() { echo "== build-windows: $*"; }
fail() { echo "build-windows: $*" >&2; exit 1; }

for tool in x86_64-w64-mingw32-g++-posix x86_64-w64-mingw32-objdump cmake ninja; do
  command -v "$tool" >/dev/null || fail "$tool not found (scripts/lib/install-deps.sh installs it)"
done

# --- the SDK ---------------------------------------------------------------------------------
source=""
if [ -n "${VELMOR_WINSDK:-}" ]; then
  candidates=("$VELMOR_WINSDK")
else
  candidates=("$project/../shared/winsdk" /work/shared/winsdk)
fi
for candidate in "${candidates[@]}"; do
  if [ -d "$candidate" ]; then source=$(cd "$candidate" && pwd); break; fi
done
if [ "${1:-}" = "--sdk-location" ]; then
  [ -n "$source" ] || { echo "no Windows SDK in: ${candidates[*]}" >&2; exit 1; }
  echo "$source"
  exit 0
fi
[ -n "$source" ] || fail "no Windows SDK in: ${candidates[*]} (set VELMOR_WINSDK)"
if [ -d "$source/prefix" ] && [ -f "$source/toolchain-mingw64.cmake" ]; then
  sdk=$source # unpacked already
else
  tarball=$(ls "$source"/velmor-winsdk-*.tar.xz 2>/dev/null | head -n 1)
  [ -n "$tarball" ] || fail "$source holds neither an unpacked SDK nor velmor-winsdk-*.tar.xz"
  [ -f "$source/velmor-winsdk.sha256" ] || fail "$source/velmor-winsdk.sha256 is missing"
  expected=$(awk -v name="$(basename "$tarball")" '$2 == name || $2 == "*" name { print $1 }' \
               "$source/velmor-winsdk.sha256")
  [ -n "$expected" ] || fail "velmor-winsdk.sha256 has no digest for $(basename "$tarball")"
  sdk=$build/winsdk/velmor-winsdk
  if [ "$(cat "$build/winsdk/digest" 2>/dev/null)" = "$expected" ] && [ -d "$sdk/prefix" ]; then
    say "SDK unpacked already ($sdk)"
  else
    actual=$(sha256sum "$tarball" | cut -d' ' -f1)
    [ "$actual" = "$expected" ] || fail "$tarball has digest $actual, expected $expected"
    say "unpacking $(basename "$tarball")"
    rm -rf "$build/winsdk"
    mkdir -p "$build/winsdk.new"
    tar -xJf "$tarball" -C "$build/winsdk.new"
    [ -d "$build/winsdk.new/velmor-winsdk/prefix" ] || fail "the tarball holds no velmor-winsdk/prefix"
    echo "$expected" > "$build/winsdk.new/digest"
    mv "$build/winsdk.new" "$build/winsdk" # whole or not at all: an interrupted unpack starts over
  fi
fi
export VELMOR_WINSDK=$sdk

# --- the release key ---------------------------------------------------------------------------
key=${VELMOR_RELEASE_SIGNING_KEY:-$build/release-key.pem}
if [ ! -f "$key" ]; then
  [ -z "${VELMOR_RELEASE_SIGNING_KEY:-}" ] || fail "no signing key at $key"
  python3 "$project/scripts/make-release.py" --new-key "$key" >/dev/null
  say "made a throwaway release key $key (tests only)"
fi
# The program carries the matching public key, so it installs only releases signed with it (the
# hand-off check under wine then runs the whole verification a user's copy runs).
public_key=$(openssl pkey -in "$key" -pubout -outform DER | tail -c 32 | base64)

# --- configure and build ---------------------------------------------------------------------
tests=${VELMOR_WINDOWS_TESTS:-ON}
say "configuring $build/cmake"
# The windows-cross preset of CMakePresets.json (toolchain and SDK from VELMOR_WINSDK, set above).
cmake --preset windows-cross -S "$project" -B "$build/cmake" -DVELMOR_BUILD_TESTS="$tests" \
  -DVELMOR_BUILD_NUMBER="${VELMOR_BUILD_NUMBER:-1}" \
  -DVELMOR_UPDATE_PUBLIC_KEY="$public_key" \
  -DCMAKE_INSTALL_PREFIX="$build/install" >"$build/configure.log" \
  || { cat "$build/configure.log"; fail "configure failed"; }
say "building (ninja -j$jobs)"
start=$(date +%s)
cmake --build "$build/cmake" --parallel "$jobs"
say "built in $(( $(date +%s) - start )) s"

# --- install tree ----------------------------------------------------------------------------
say "installing into $build/install"
rm -rf "$build/install"
cmake --install "$build/cmake" --strip >/dev/null
# A GUI program: Windows opens no console window for it.
headers=$(x86_64-w64-mingw32-objdump -p "$build/install/Velmor.exe")
grep -q '^Subsystem\s.*(Windows GUI)' <<<"$headers" || fail "Velmor.exe is not a Windows GUI program"
python3 "$project/scripts/windows/deploy.py" check "$build/install"
say "install tree: $(find "$build/install" -type f | wc -l) files, $(du -sh "$build/install" | cut -f1)"

# --- the release -----------------------------------------------------------------------------
version=$(sed -n 's/^project(Velmor VERSION \([0-9.]*\).*/\1/p' "$project/CMakeLists.txt")
release=$(python3 "$project/scripts/make-release.py" --install-dir "$build/install" --platform windows \
            --version "$version" --build "${VELMOR_BUILD_NUMBER:-1}" --releases-dir "$build/releases" \
            --signing-key "$key" --force)
archive=$(ls "$release"/*.zip)
say "release $release: $(basename "$archive"), $(stat -c %s "$archive") bytes, signed"

# --- the installer ---------------------------------------------------------------------------
installer=$(bash "$project/scripts/windows/installer.sh" --install-dir "$build/install" --version "$version" \
              --build "${VELMOR_BUILD_NUMBER:-1}" --release-archive "$archive" \
              --output "$build/velmor-$version-windows-setup.exe")
say "installer $installer: $(stat -c %s "$installer") bytes"
