#!/usr/bin/env bash
# Builds Velmor (client, gateway and tests) without running anything.
#
#   scripts/build.sh              the dev preset: build/ (Debug, tests)
#   scripts/build.sh asan         AddressSanitizer + UndefinedBehaviorSanitizer: build-asan/
#   scripts/build.sh release      an optimised client and gateway without tests: build-run/
#   scripts/build.sh fuzz         the libFuzzer targets with clang: build-fuzz/ (scripts/fuzz.sh runs them)
#
# The presets are in CMakePresets.json; scripts/windows/build.sh is the Windows cross build.
set -euo pipefail
source "$(dirname "$0")/lib/common.sh"
preset=${1:-dev}
cmake --preset "$preset"
cmake --build --preset "$preset" --parallel "$jobs"
