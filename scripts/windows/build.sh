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

# --- the same bytes from the same commit ---------------------------------------------------------
# Every time a build would otherwise take from the clock (the PE header's link time, the file
# times rcc stores in Qt resources) is the commit's own time; and the locale, time zone and umask
# of the caller play no part. A checkout that is no git work tree (a source archive) takes the
# newest file time of its sources instead, which `git archive` sets to the commit's time.
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH=$(git -C "$project" log -1 --format=%ct 2>/dev/null || true)
  if [ -z "$SOURCE_DATE_EPOCH" ]; then
    SOURCE_DATE_EPOCH=$(find "$project/CMakeLists.txt" "$project/cmake" "$project/client" "$project/installer" \
                          "$project/scripts" -type f -printf '%T@\n' | sort -n | tail -n 1 | cut -d. -f1)
  fi
fi
# The commit, for the lists of digests; "+modified" when tracked files differ from it.
commit=$(git -C "$project" rev-parse HEAD 2>/dev/null || echo unknown)
[ "$commit" = unknown ] || [ -z "$(git -C "$project" status --porcelain --untracked-files=no 2>/dev/null)" ] \
  || commit="$commit+modified"
[[ "$SOURCE_DATE_EPOCH" =~ ^[0-9]+$ ]] || fail "SOURCE_DATE_EPOCH must be a number of seconds, not '$SOURCE_DATE_EPOCH'"
export SOURCE_DATE_EPOCH QT_RCC_SOURCE_DATE_OVERRIDE=$SOURCE_DATE_EPOCH
# Qt's host tools iterate hash tables in an order seeded at random per process: a fixed seed for
# whatever they write in that order. (qmlcachegen's register declarations follow addresses as well;
# cmake/Reproducible.cmake puts those in order.)
export QT_HASH_SEED=0
# (ccache keys on LANG, LC_ALL, LC_CTYPE and LC_MESSAGES too: they are the same for every build.)
export LC_ALL=C.UTF-8 LANG=C.UTF-8 TZ=UTC
unset LANGUAGE LC_CTYPE LC_MESSAGES
umask 022
say "SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH ($(date -u -d "@$SOURCE_DATE_EPOCH" '+%Y-%m-%d %H:%M:%S UTC'))"

# --- the release key ---------------------------------------------------------------------------
if [ -n "${VELMOR_UPDATE_PUBLIC_KEY:-}" ] && [ -z "${VELMOR_RELEASE_SIGNING_KEY:-}" ]; then
  # A rebuild of a published release (rebuild-and-compare.sh): the program carries the publisher's
  # public key, and the release is left unsigned, since only the publisher has the private key.
  key=""
  public_key=$VELMOR_UPDATE_PUBLIC_KEY
  say "release key: only the public key given, the release stays without its signature"
else
  key=${VELMOR_RELEASE_SIGNING_KEY:-$build/release-key.pem}
  if [ ! -f "$key" ]; then
    [ -z "${VELMOR_RELEASE_SIGNING_KEY:-}" ] || fail "no signing key at $key"
    python3 "$project/scripts/make-release.py" --new-key "$key" >/dev/null
    say "made a throwaway release key $key (tests only)"
  fi
  # The program carries the matching public key, so it installs only releases signed with it (the
  # hand-off check under wine then runs the whole verification a user's copy runs).
  public_key=$(openssl pkey -in "$key" -pubout -outform DER | tail -c 32 | base64)
fi

# --- Authenticode ------------------------------------------------------------------------------
# Signed with the publisher's code-signing certificate when one is given, or given the detached
# signatures of an earlier signed build of the same commit (VELMOR_WINDOWS_SIGNATURES); otherwise
# the build stays unsigned and says so. See scripts/windows/authenticode.sh for the settings.
authenticode=""
unset VELMOR_AUTHENTICODE VELMOR_AUTHENTICODE_SIGNATURES # set below for authenticode.sh
# makensis runs its signing commands in another folder: files are named by absolute paths.
for setting in VELMOR_SIGN_PFX VELMOR_SIGN_CERTS VELMOR_SIGN_CAFILE; do
  [ -z "${!setting:-}" ] || export "$setting=$(realpath "${!setting}")"
done
if [ -n "${VELMOR_WINDOWS_SIGNATURES:-}" ]; then
  [ -d "$VELMOR_WINDOWS_SIGNATURES" ] || fail "no folder of signatures at VELMOR_WINDOWS_SIGNATURES=$VELMOR_WINDOWS_SIGNATURES"
  authenticode=attach
  signatures=$(cd "$VELMOR_WINDOWS_SIGNATURES" && pwd)
  say "Authenticode: attaching the detached signatures in $signatures"
elif [ -n "${VELMOR_SIGN_PFX:-}" ] || [ -n "${VELMOR_SIGN_PKCS11_MODULE:-}" ]; then
  command -v osslsigncode >/dev/null || fail "osslsigncode not found (scripts/lib/install-deps.sh installs it)"
  authenticode=sign
  signatures=$build/signatures
  say "Authenticode: $(bash "$project/scripts/windows/authenticode.sh" describe)"
else
  say "Authenticode: UNSIGNED build: $(bash "$project/scripts/windows/authenticode.sh" describe)"
fi

# --- configure and build ---------------------------------------------------------------------
tests=${VELMOR_WINDOWS_TESTS:-ON}
# A compiler cache, when VELMOR_WINDOWS_CCACHE names its folder: a second build of the same sources
# in another folder (the reproducibility check of scripts/windows/test.sh) then compiles little.
# Paths below the common parent of the checkout and the build folders are hashed relative to the
# build folder, so two build folders at the same depth share every object.
launcher=()
if [ -n "${VELMOR_WINDOWS_CCACHE:-}" ]; then
  command -v ccache >/dev/null || fail "ccache not found (scripts/lib/install-deps.sh installs it)"
  mkdir -p "$VELMOR_WINDOWS_CCACHE"
  export CCACHE_DIR=$(cd "$VELMOR_WINDOWS_CCACHE" && pwd) CCACHE_NOHASHDIR=1
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$(dirname "$project")}
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  ccache --zero-stats >/dev/null
else
  launcher=(-UCMAKE_C_COMPILER_LAUNCHER -UCMAKE_CXX_COMPILER_LAUNCHER)
fi
# Debian's zstd source (cmake/Zstd.cmake builds its decompressor for Windows).
zstd_source=$(bash "$project/scripts/lib/zstd-source.sh")
say "configuring $build/cmake"
# The windows-cross preset of CMakePresets.json (toolchain and SDK from VELMOR_WINSDK, set above).
cmake --preset windows-cross -S "$project" -B "$build/cmake" -DVELMOR_BUILD_TESTS="$tests" \
  -DVELMOR_BUILD_NUMBER="${VELMOR_BUILD_NUMBER:-1}" \
  -DVELMOR_UPDATE_PUBLIC_KEY="$public_key" \
  -DCMAKE_INSTALL_PREFIX="$build/unsigned/install" -DVELMOR_ZSTD_SOURCE="$zstd_source" "${launcher[@]}" >"$build/configure.log" \
  || { cat "$build/configure.log"; fail "configure failed"; }
# What SOURCE_DATE_EPOCH went into is not among the build's inputs ninja watches: when it changed
# since the last build in this folder (another commit), the resources rcc made and the linked
# programs go, so that they are made again with the new time.
stamp=$build/cmake/velmor-source-date-epoch
# (A build folder without the stamp may hold what an interrupted build made with another time.)
if [ -f "$build/cmake/build.ninja" ] && [ "$(cat "$stamp" 2>/dev/null)" != "$SOURCE_DATE_EPOCH" ]; then
  say "resources and programs made again: the last build here had another SOURCE_DATE_EPOCH, or none recorded"
  find "$build/cmake" -type f -path '*/.rcc/*' -name 'qrc_*.cpp' -delete
  find "$build/cmake" -type f \( -iname '*.exe' -o -iname '*.dll' \) -delete
fi
rm -f "$stamp"
say "building (ninja -j$jobs)"
start=$(date +%s)
cmake --build "$build/cmake" --parallel "$jobs"
echo "$SOURCE_DATE_EPOCH" >"$stamp"
say "built in $(( $(date +%s) - start )) s"
[ -z "${VELMOR_WINDOWS_CCACHE:-}" ] || say "ccache: $(ccache --print-stats | awk -F'\t' '$1 ~ /^(direct_cache_hit|preprocessed_cache_hit|cache_miss)$/ { printf "%s %s ", $1, $2 }')"

# --- the outputs --------------------------------------------------------------------------------
# unsigned/ holds what the build made: install/ (the tree a user gets), releases/ (its release,
# made by scripts/make-release.py), runtime-manifest.json (the release's), the installer, and
# SHA256SUMS, the digests of all of them. A signed build has signed/ beside it, the same outputs
# from the tree with every PE file signed, and signatures/, the detached signatures. Every PE file
# is padded and checksummed in both (scripts/windows/pe.py), so the unsigned outputs of a signed
# build are those of an unsigned one. install, releases and the installer at the top of the build
# folder lead to the ones a user gets: signed/ when signing, otherwise unsigned/.
version=$(sed -n 's/^project(Velmor VERSION \([0-9.]*\).*/\1/p' "$project/CMakeLists.txt")
number=${VELMOR_BUILD_NUMBER:-1}
setup_name=velmor-$version-windows-setup.exe
sdk_digest=$(cat "$build/winsdk/digest" 2>/dev/null || echo "unpacked at $sdk")

rm -rf "$build/install" "$build/releases" "$build/$setup_name" "$build/unsigned" "$build/signed" \
  "$build/diffoscope"
[ "$authenticode" != sign ] || rm -rf "$signatures"

say "installing into $build/unsigned/install"
cmake --install "$build/cmake" --strip --prefix "$build/unsigned/install" >/dev/null
# A GUI program: Windows opens no console window for it.
headers=$(x86_64-w64-mingw32-objdump -p "$build/unsigned/install/Velmor.exe")
grep -q '^Subsystem\s.*(Windows GUI)' <<<"$headers" || fail "Velmor.exe is not a Windows GUI program"
python3 "$project/scripts/windows/deploy.py" check "$build/unsigned/install"
mapfile -t pe_files < <(python3 "$project/scripts/windows/pe.py" list "$build/unsigned/install")
(cd "$build/unsigned/install" && python3 "$project/scripts/windows/pe.py" normalize "${pe_files[@]}")
say "install tree: $(find "$build/unsigned/install" -type f | wc -l) files (${#pe_files[@]} PE files), $(du -sh "$build/unsigned/install" | cut -f1)"

# outputs LABEL [--authenticode]: the release, its manifest, the installer and the digests of the
# tree LABEL/install.
outputs() {
  local label=$1 dir=$build/$1 release archive installer started=$(date +%s)
  shift
  release=$(python3 "$project/scripts/make-release.py" --install-dir "$dir/install" --platform windows \
              --version "$version" --build "$number" --releases-dir "$dir/releases" ${key:+--signing-key "$key"} --force)
  archive=$(ls "$release"/*.zip)
  python3 -c 'import sys, zipfile; sys.stdout.buffer.write(zipfile.ZipFile(sys.argv[1]).read("runtime-manifest.json"))' \
    "$archive" >"$dir/runtime-manifest.json"
  installer=$(bash "$project/scripts/windows/installer.sh" --install-dir "$dir/install" --version "$version" \
                --build "$number" --release-archive "$archive" --output "$dir/$setup_name" "$@")
  python3 "$project/scripts/windows/digests.py" write "$dir" "outputs=$label" "version=$version" "build=$number" \
    "commit=$commit" "source-date-epoch=$SOURCE_DATE_EPOCH" "windows-sdk=$sdk_digest" \
    "update-public-key=$public_key" \
    "release-signature=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1])).get("signature", "none"))' \
                           "$release/release.json")" >"$dir/SHA256SUMS"
  say "$label: release $(basename "$archive") ($(stat -c %s "$archive") bytes${key:+, Ed25519-signed}), installer $setup_name ($(stat -c %s "$installer") bytes), digests in $dir/SHA256SUMS ($(( $(date +%s) - started )) s)"
}

outputs unsigned
shipped=unsigned
if [ -n "$authenticode" ]; then
  export VELMOR_AUTHENTICODE=$authenticode VELMOR_AUTHENTICODE_SIGNATURES=$signatures
  start=$(date +%s)
  mkdir -p "$build/signed"
  cp -a "$build/unsigned/install" "$build/signed/install"
  for pe in "${pe_files[@]}"; do
    bash "$project/scripts/windows/authenticode.sh" apply "$build/signed/install/$pe" "install/$pe"
  done
  say "$authenticode: the install tree's ${#pe_files[@]} PE files in $(( $(date +%s) - start )) s"
  outputs signed --authenticode
  shipped=signed
  if [ "$authenticode" = sign ]; then
    say "signed ${#pe_files[@]} PE files, the uninstaller and $setup_name in $(( $(date +%s) - start )) s; detached signatures in $signatures"
  else
    say "attached the signatures to ${#pe_files[@]} PE files, the uninstaller and $setup_name in $(( $(date +%s) - start )) s"
  fi
else
  say "UNSIGNED: no Authenticode signatures (set VELMOR_SIGN_PFX or VELMOR_SIGN_PKCS11_MODULE to sign)"
fi
ln -s "$shipped/install" "$build/install"
ln -s "$shipped/releases" "$build/releases"
ln -s "$shipped/$setup_name" "$build/$setup_name"
say "shipped: $build/$shipped (install, releases, $setup_name)"
