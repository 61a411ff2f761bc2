#!/usr/bin/env bash
# Debian's reprotest on the Windows build: two builds of one commit, the second in another build
# path, with the clock far ahead, another locale, time zone and umask, other CPUs and extra
# environment variables; passes when both give the same SHA-256 for every unsigned output
# (unsigned/SHA256SUMS: every exe and DLL of the install tree, the release zip, its manifest,
# release.json with its signature, the installer).
#
#   scripts/windows/reprotest.sh [COMMIT] [STORE-DIR]
#
# COMMIT defaults to HEAD; it is built from a clean clone, so work not committed plays no part.
# STORE-DIR keeps both builds' SHA256SUMS (default: a temporary folder, printed); compare them with
# an earlier build's (scripts/windows/digests.py compare), given the same
# VELMOR_RELEASE_SIGNING_KEY. Two Windows
# builds from scratch: about ten minutes on a quiet two-core machine.
set -euo pipefail
project=$(cd "$(dirname "$0")/../.." && pwd)
commit=$(git -C "$project" rev-parse --verify "${1:-HEAD}^{commit}")
store=${2:-$(mktemp -d)/reprotest}
command -v reprotest >/dev/null || { echo "reprotest: not installed (scripts/lib/install-deps.sh)" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
git clone -q --no-checkout "$project" "$work/source"
git -C "$work/source" checkout -q "$commit"
# Fetched (or found) once, outside the builds: the zstd source is an input, not a variation.
export VELMOR_CACHE=${VELMOR_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/velmor}
bash "$project/scripts/lib/zstd-source.sh" >/dev/null
# The release signature needs the same key in both builds (an Ed25519 signature is deterministic):
# VELMOR_RELEASE_SIGNING_KEY (to compare with an earlier build made with it), or a new one.
key=${VELMOR_RELEASE_SIGNING_KEY:-}
if [ -z "$key" ]; then
  key=$work/release-key.pem
  python3 "$project/scripts/make-release.py" --new-key "$key" >/dev/null
fi
key=$(realpath "$key")

echo "reprotest: commit $commit, results in $store"
# Built in the tree reprotest copies (its build path varies); the artifact is the list of digests.
reprotest --variations=-all,+build_path,+time,+locales,+timezone,+umask,+environment,+num_cpus \
  --store-dir "$store" -s "$work/source" \
  "VELMOR_SKIP_DEPS=1 VELMOR_WINDOWS_TESTS=OFF VELMOR_CACHE='$VELMOR_CACHE' VELMOR_RELEASE_SIGNING_KEY='$key' \
   VELMOR_WINDOWS_BUILD=\$PWD/build-windows bash scripts/windows/build.sh >build.log 2>&1 || { tail -40 build.log; exit 1; }" \
  'build-windows/unsigned/SHA256SUMS'
