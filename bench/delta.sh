#!/usr/bin/env bash
# Delta update benchmark on two real Windows builds: release N is the committed tree; release N+1
# is the same tree with one line of the client's C++ changed (a text shown to the user), built in a
# clean folder. Both are published into one releases folder (N+1 with its patches from N), a local
# velmor-gateway serves them, and the client's own update code updates N's install tree to N+1
# (check, plan, objects, files rebuilt and checked in its staging folder). Prints the archive's
# size, what a build-N client fetches, the ratio and the time to plan and rebuild.
#
# Then a Qt-upgrade-like release N+2: N+1's tree with every DLL's content replaced (as a new Qt
# would). The N+1 client must see that the changes cost more than half the archive and take the
# archive instead.
#
#   bash bench/delta.sh [WORK-FOLDER]
#
# WORK-FOLDER keeps the builds (default: a new folder in /var/tmp); run again with the same folder
# to measure again without building (a build is reused when NAME/built exists beside it, NAME
# being n or n1). VELMOR_BENCH_COMMIT builds another commit than HEAD. VELMOR_BENCH_BUILD names an existing Linux build folder to
# take velmor-gateway and velmor-delta-bench from (default build-bench, configured Release).
# Two Windows builds from scratch: about ten minutes on a quiet two-core machine (the second
# mostly from the compiler cache).
set -euo pipefail
cd "$(dirname "$0")/.."
project=$PWD
work=${1:-$(mktemp -d /var/tmp/velmor-delta-bench.XXXXXX)}
mkdir -p "$work"
work=$(cd "$work" && pwd)
[ "${VELMOR_SKIP_DEPS:-}" = 1 ] || bash scripts/lib/install-deps.sh

bench_build=${VELMOR_BENCH_BUILD:-$project/build-bench}
if [ ! -f "$bench_build/CMakeCache.txt" ]; then
  cmake -S . -B "$bench_build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMOR_BUILD_TESTS=OFF >/dev/null
fi
cmake --build "$bench_build" --target velmor-delta-bench velmor-gateway >/dev/null

# The commit both releases are built from (VELMOR_BENCH_COMMIT, default HEAD).
commit=$(git rev-parse --verify "${VELMOR_BENCH_COMMIT:-HEAD}^{commit}")
version=$(sed -n 's/^project(Velmor VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
changed_file=client/connect/connect_form.cpp
changed_from='A token is set in the environment"'
changed_to='A token is set in this environment"'

# windows_build NAME BUILD-NUMBER [change]: a clone of HEAD (with the one-line change, committed
# as a fix would be), built from scratch into NAME/build.
windows_build() {
  local name=$1 number=$2 source=$work/$1/source
  [ -f "$work/$name/built" ] && return 0
  rm -rf "$work/$name"
  mkdir -p "$work/$name"
  git clone -q "$project" "$source"
  git -C "$source" checkout -q "$commit"
  if [ "${3:-}" = change ]; then
    grep -qF "$changed_from" "$source/$changed_file" || { echo "delta bench: the line to change is gone from $changed_file" >&2; exit 1; }
    sed -i "s/$changed_from/$changed_to/" "$source/$changed_file"
    git -C "$source" -c user.name=bench -c user.email=bench@localhost commit -qam "A one-line change"
    echo "release $number: $(git -C "$source" diff --stat HEAD~1 | tail -1)"
  fi
  echo "building release $number (log: $work/$name/build.log)"
  (cd "$source" && VELMOR_SKIP_DEPS=1 VELMOR_WINDOWS_TESTS=OFF VELMOR_BUILD_NUMBER="$number" \
     VELMOR_WINDOWS_BUILD="$work/$name/build" VELMOR_WINDOWS_CCACHE="$work/ccache" \
     bash scripts/windows/build.sh >"$work/$name/build.log" 2>&1) \
    || { tail -30 "$work/$name/build.log"; exit 1; }
  touch "$work/$name/built"
}
windows_build n 100
windows_build n1 101 change

# The releases as a publisher makes them, one after the other.
releases=$work/releases
rm -rf "$releases" "$work/qt"
publish() { # publish TREE BUILD
  python3 scripts/make-release.py --install-dir "$1" --platform windows --version "$version" --build "$2" \
    --releases-dir "$releases" >/dev/null
}
publish "$work/n/build/unsigned/install" 100
start=$(date +%s%N)
publish "$work/n1/build/unsigned/install" 101
echo "publishing release 101 with its patches: $(( ($(date +%s%N) - start) / 1000000 )) ms"

gateway_pid=""
cleanup() {
  [ -z "$gateway_pid" ] || kill "$gateway_pid" 2>/dev/null || true
  wait 2>/dev/null || true
}
trap cleanup EXIT INT TERM
token=$(od -An -N24 -tx1 /dev/urandom | tr -d ' \n')
rm -f "$work/port"
VELMOR_API_TOKEN="$token" "$bench_build/gateway/velmor-gateway" --listen 127.0.0.1:0 --port-file "$work/port" \
  --releases-dir "$releases" >"$work/gateway.log" 2>&1 &
gateway_pid=$!
for _ in $(seq 1 100); do [ -s "$work/port" ] && break; sleep 0.1; done
url="http://127.0.0.1:$(cat "$work/port")/"

# update TREE: the client installed in TREE updates to the newest release.
update() {
  local temp=$work/client-temp
  rm -rf "$temp"
  mkdir -p "$temp"
  TMPDIR="$temp" TEMP="$temp" VELMOR_SERVER_URL="$url" VELMOR_API_TOKEN="$token" \
    VELMOR_BENCH_EXECUTABLE="$1/Velmor.exe" VELMOR_BENCH_PLATFORM=windows "$bench_build/bench/velmor-delta-bench"
}
echo "== a one-line change: release 100's client updates to 101"
update "$work/n/build/unsigned/install"

# Every DLL with other content of the same size, as a Qt upgrade would bring.
cp -a "$work/n1/build/unsigned/install" "$work/qt"
find "$work/qt" -iname '*.dll' -print0 | while IFS= read -r -d '' dll; do
  head -c "$(stat -c %s "$dll")" /dev/urandom >"$dll"
done
publish "$work/qt" 102
echo "== every DLL changed: release 101's client updates to 102"
update "$work/n1/build/unsigned/install"
