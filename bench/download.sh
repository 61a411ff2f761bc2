#!/usr/bin/env bash
# Download + verify benchmark: the client's update download (release check, download to the temp
# folder, length and SHA-256 check) against curl -o + sha256sum of the same release, both from a
# local velmor-gateway on loopback. Runs the two in turn and prints each run's wall time, the
# medians and their ratio, and the client's resident-memory growth.
#
#   bash bench/download.sh [MiB=512] [runs=5]
#   bash bench/download.sh --serve [MiB]   # keeps the gateway running and prints both commands
set -euo pipefail
cd "$(dirname "$0")/.."
serve=0
if [ "${1:-}" = "--serve" ]; then serve=1; shift; fi
mib=${1:-512}
runs=${2:-5}

bash scripts/lib/install-deps.sh
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMOR_BUILD_TESTS=OFF >/dev/null
cmake --build build-bench --target velmor-download-bench velmor-gateway >/dev/null

work=$(mktemp -d /var/tmp/velmor-bench.XXXXXX)
gateway_pid=""
cleanup() {
  [ -n "$gateway_pid" ] && kill "$gateway_pid" 2>/dev/null || true
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

mkdir -p "$work/releases/linux/1" "$work/client-temp"
head -c "$((mib * 1024 * 1024))" /dev/urandom > "$work/releases/linux/1/velmor-bench.zip"
printf '{"version":"bench","build":1,"file":"velmor-bench.zip"}\n' > "$work/releases/linux/1/release.json"
token=$(od -An -N24 -tx1 /dev/urandom | tr -d ' \n')
VELMOR_API_TOKEN="$token" ./build-bench/gateway/velmor-gateway --listen 127.0.0.1:0 \
  --port-file "$work/port" --releases-dir "$work/releases" >/dev/null 2>&1 &
gateway_pid=$!
for _ in $(seq 1 100); do [ -s "$work/port" ] && break; sleep 0.1; done
port=$(cat "$work/port")
url="http://127.0.0.1:$port/"
archive_url="${url}api/releases/linux/1/velmor-bench.zip"
# Warm the gateway's digest cache so neither side pays for it.
curl -sf -H "Authorization: Bearer $token" "${url}api/update?platform=linux" >/dev/null

client=(env TEMP="$work/client-temp" TMPDIR="$work/client-temp" VELMOR_SERVER_URL="$url" VELMOR_API_TOKEN="$token"
        ./build-bench/bench/velmor-download-bench)
reference="curl -sf -H 'Authorization: Bearer $token' -o '$work/curl.zip' '$archive_url' && sha256sum '$work/curl.zip' >/dev/null"

if [ "$serve" = 1 ]; then
  echo "A: ${client[*]}"
  echo "B: sh -c \"$reference\""
  echo "Gateway running; press Ctrl+C to stop."
  wait "$gateway_pid"
  exit 0
fi

now() { date +%s%N; }
a_times=(); b_times=()
for i in $(seq 1 "$runs"); do
  start=$(now); out=$("${client[@]}"); a=$(( ($(now) - start) / 1000000 ))
  start=$(now); sh -c "$reference"; b=$(( ($(now) - start) / 1000000 ))
  a_times+=("$a"); b_times+=("$b")
  echo "run $i: client ${a} ms, curl+sha256sum ${b} ms; client: ${out##*$'\n'}"
done
median() { printf '%s\n' "$@" | sort -n | awk '{v[NR]=$1} END {print v[int((NR+1)/2)]}'; }
ma=$(median "${a_times[@]}"); mb=$(median "${b_times[@]}")
echo "median: client ${ma} ms, curl+sha256sum ${mb} ms, ratio $(awk -v a="$ma" -v b="$mb" 'BEGIN {printf "%.2f", a / b}')"
