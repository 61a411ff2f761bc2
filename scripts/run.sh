#!/usr/bin/env bash
# Builds Velmor and starts it. With a server configured (VELMOR_SERVER_URL and VELMOR_API_TOKEN,
# or config.json in the per-user config folder) the client talks to it. Without one, a local
# velmor-gateway is started on a free loopback port with a fresh token (handed over through the
# environment, never printed) and stopped again when the client exits.
set -euo pipefail
source "$(dirname "$0")/lib/common.sh"

cmake --preset release >/dev/null
cmake --build build-run --parallel "$jobs" --target velmor velmor-gateway

config_file="${XDG_CONFIG_HOME:-$HOME/.config}/Velmor/config.json"
if [ -n "${VELMOR_SERVER_URL:-}" ] && [ -n "${VELMOR_API_TOKEN:-}" ]; then
  exec ./build-run/client/app/velmor "$@"
fi
if [ -z "${VELMOR_SERVER_URL:-}${VELMOR_API_TOKEN:-}" ] && [ -f "$config_file" ]; then
  exec ./build-run/client/app/velmor "$@"
fi

work=$(mktemp -d)
gateway_pid=""
cleanup() {
  if [ -n "$gateway_pid" ]; then
    kill "$gateway_pid" 2>/dev/null || true
    wait "$gateway_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

token=$(od -An -N24 -tx1 /dev/urandom | tr -d ' \n')
echo "No server configured: starting a local demo gateway (examples go to $work)." >&2
VELMOR_API_TOKEN="$token" ./build-run/gateway/velmor-gateway \
  --listen 127.0.0.1:0 --port-file "$work/port" --examples-file "$work/examples.jsonl" &
gateway_pid=$!
for _ in $(seq 1 100); do
  [ -s "$work/port" ] && break
  kill -0 "$gateway_pid" 2>/dev/null || { echo "The gateway did not start." >&2; exit 1; }
  sleep 0.1
done
[ -s "$work/port" ] || { echo "The gateway did not start in time." >&2; exit 1; }

VELMOR_SERVER_URL="http://127.0.0.1:$(cat "$work/port")/" VELMOR_API_TOKEN="$token" ./build-run/client/app/velmor "$@"
