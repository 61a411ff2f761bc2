#!/usr/bin/env bash
# Builds Velmor and starts it. The server comes from VELMOR_SERVER_URL and VELMOR_API_TOKEN, or
# from config.json in the per-user config folder; without them the window says what to set.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
jobs=$(nproc 2>/dev/null || echo 2)
generator=()
command -v ninja >/dev/null && generator=(-G Ninja)
cmake -S . -B build "${generator[@]}" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMOR_BUILD_TESTS=OFF >/dev/null
cmake --build build --parallel "$jobs" --target velmor

exec ./build/client/velmor "$@"
