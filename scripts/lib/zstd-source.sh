#!/usr/bin/env bash
# Prints the folder of Debian's zstd source tree (Debian's patches applied), fetching and unpacking
# it first when it is not there yet: apt-get source, from the Debian archive the packages come
# from, checked against its signed index. The release of the installed libzstd-dev when the
# archive still has its source, else bookworm's newest (the security archive serves no sources).
#
# The Windows build compiles zstd's decompressor from it: the Windows SDK has no zstd and Debian
# packages none for mingw, and the Linux and Windows clients then apply patches with the same code.
set -euo pipefail

cache=${VELMOR_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/velmor}
for folder in "$cache"/libzstd-*/; do
  if [ -f "$folder/lib/zstd.h" ]; then
    echo "${folder%/}"
    exit 0
  fi
done
version=$(dpkg-query -W -f='${source:Version}' libzstd-dev 2>/dev/null || true)

# A private apt state: the machine's own sources and lists stay as they are.
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/lists/partial" "$work/archives/partial" "$work/download" "$cache"
sources=$work/sources.list
for suite in bookworm bookworm-updates; do
  echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] http://deb.debian.org/debian $suite main"
done >"$sources"
apt_options=(-o "Dir::Etc::SourceList=$sources" -o "Dir::Etc::SourceParts=/nonexistent"
  -o "Dir::State::Lists=$work/lists" -o "Dir::Cache::Archives=$work/archives" -o "APT::Sandbox::User=root")
apt-get "${apt_options[@]}" -qq update >&2
cd "$work/download"
if [ -z "$version" ] || ! apt-get "${apt_options[@]}" -qq source --download-only "libzstd=$version" >&2 2>/dev/null; then
  apt-get "${apt_options[@]}" -qq source --download-only libzstd >&2
fi
dsc=$(ls libzstd_*.dsc | head -1)
version=${dsc#libzstd_}
version=${version%.dsc}
dpkg-source --no-check -x "$dsc" "$work/tree" >&2
[ -f "$work/tree/lib/zstd.h" ] || { echo "zstd-source: no lib/zstd.h in $dsc" >&2; exit 1; }
folder="$cache/libzstd-$version"
rm -rf "$folder"
mv "$work/tree" "$folder"
echo "$folder"
