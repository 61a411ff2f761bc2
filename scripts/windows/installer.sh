#!/usr/bin/env bash
# Builds Velmor's per-user Windows installer (installer/velmor.nsi) with Debian's makensis from
# a Windows install tree (what scripts/windows/build.sh installs).
#
#   scripts/windows/installer.sh --install-dir DIR --version 1.4.0 --build 17 [--output FILE]
#                              [--release-archive velmor-1.4.0-windows.zip] [--authenticode]
#
# --authenticode: the uninstaller and setup.exe are signed as they are made (or get the detached
# signatures of an earlier build attached), by scripts/windows/authenticode.sh as set up in the
# environment by scripts/windows/build.sh.
#
# The installer carries the release's own runtime-manifest.json, so the first self-update after
# an install knows which files are installed. It is taken from the release archive when one is
# given (it must have been made from the same tree), otherwise make-release.py packs the tree
# into a scratch folder and the manifest is taken from that archive; either way there is one
# writer of the manifest. Prints the installer's path.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/../.."

install_dir="" version="" build="" output="" release_archive="" authenticode=()
while [ $# -gt 0 ]; do
  case "$1" in
    --install-dir) install_dir=$2; shift 2 ;;
    --version) version=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --output) output=$2; shift 2 ;;
    --release-archive) release_archive=$2; shift 2 ;;
    --authenticode) authenticode=("-DAUTHENTICODE=bash \"$PWD/scripts/windows/authenticode.sh\" apply"); shift ;;
    -h|--help) sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "build-installer: unknown argument $1" >&2; exit 2 ;;
  esac
done
if [ -z "$install_dir" ] || [ -z "$version" ] || [ -z "$build" ]; then
  echo "build-installer: --install-dir, --version and --build are needed" >&2
  exit 2
fi
[ -d "$install_dir" ] || { echo "build-installer: $install_dir is not a folder" >&2; exit 1; }
command -v makensis >/dev/null || { echo "build-installer: makensis is missing (Debian package nsis)" >&2; exit 1; }
install_dir=$(realpath "$install_dir")
[ -n "$output" ] || output="$PWD/velmor-$version-windows-setup.exe"
output=$(realpath -m "$output")

# The one executable at the top of the tree is what the Start-menu entry starts.
mapfile -t exes < <(find "$install_dir" -maxdepth 1 -type f -iname '*.exe' -printf '%f\n')
if [ "${#exes[@]}" -ne 1 ]; then
  echo "build-installer: expected one .exe at the top of $install_dir, found ${#exes[@]}" >&2
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [ -z "$release_archive" ]; then
  python3 scripts/make-release.py --install-dir "$install_dir" --platform windows --version "$version" \
    --build "$build" --releases-dir "$work/releases" >/dev/null
  release_archive="$work/releases/windows/$build/velmor-$version-windows.zip"
fi
python3 - "$release_archive" "$work/runtime-manifest.json" "$install_dir" <<'EOF'
import json, os, sys, zipfile
archive, target, tree = sys.argv[1:]
with zipfile.ZipFile(archive) as release:
    manifest = release.read("runtime-manifest.json")
# A manifest of another tree would make the first update move the wrong files aside.
listed = set(json.loads(manifest)["files"]) - {"runtime-manifest.json"}
present = {os.path.relpath(os.path.join(folder, name), tree).replace(os.sep, "/")
           for folder, _, names in os.walk(tree) for name in names}
if listed != present:
    sys.exit(f"build-installer: {archive} was not made from {tree} "
             f"({len(listed - present)} files only in the archive, {len(present - listed)} only in the tree)")
with open(target, "wb") as out:
    out.write(manifest)
EOF

makensis -V2 -NOCD "${authenticode[@]}" \
  "-DSOURCE_DIR=$install_dir" "-DMANIFEST=$work/runtime-manifest.json" "-DEXE_NAME=${exes[0]}" \
  "-DVERSION=$version" "-DBUILD=$build" "-DOUTPUT=$output" installer/velmor.nsi >&2
echo "$output"
