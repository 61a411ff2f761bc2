#!/usr/bin/env bash
# Builds Velmor and runs every test: a normal build, then an AddressSanitizer +
# UndefinedBehaviorSanitizer build, then a short bout of fuzzing. Any failure or sanitizer report
# fails the run. It first says which optional tools it found, and each stage says how long it took.
set -euo pipefail
source "$(dirname "$0")/lib/common.sh"

# ---- what this machine has

# The first line `$@ --version` prints, or "not found".
version_of() {
  if command -v "$1" >/dev/null 2>&1; then
    "$@" --version 2>/dev/null | head -n 1 || true
  else
    echo "not found"
  fi
}

echo "== tools (packages checked in ${SECONDS}s)"
# Debian's wine64 package alone puts no "wine" on the PATH.
wine=wine
for candidate in wine wine64 /usr/lib/wine/wine64; do
  if command -v "$candidate" >/dev/null 2>&1; then wine=$candidate; break; fi
done
echo "   pwsh (updater script tests):       $(version_of pwsh)"
echo "   clang++ (fuzzing):                 $(version_of clang++)"
echo "   Xvfb (tests in an X window):       $(command -v Xvfb || echo 'not found')"
echo "   MinGW-w64 g++ (Windows build):     $(version_of x86_64-w64-mingw32-g++)"
echo "   wine (Windows tests):              $(version_of "$wine")"
windows_sdk=$(bash scripts/windows/build.sh --sdk-location 2>/dev/null || true)
echo "   Windows SDK (Windows build):       ${windows_sdk:-not found}"

# PowerShell 7 (installed as a .NET global tool by install-deps.sh) runs the updater script tests.
if ! command -v pwsh >/dev/null 2>&1; then
  if [ "${CI:-}" = "true" ]; then
    echo "ERROR: pwsh (PowerShell 7) not found, so the updater script tests cannot run." >&2
    exit 1
  fi
  echo "!!! WARNING: pwsh (PowerShell 7) not found: the updater script tests are SKIPPED !!!" >&2
fi

# ---- stages, each timed

stage_name=""
stage_start=0
timings=()
took() {
  local seconds=$((SECONDS - stage_start))
  printf '%dm%02ds' $((seconds / 60)) $((seconds % 60))
}
summary() {
  local line
  for line in "${timings[@]}"; do echo "   $line"; done
  echo "   total: $((SECONDS / 60))m$(printf '%02d' $((SECONDS % 60)))s"
}
on_exit() {
  local status=$?
  if [ -n "$stage_name" ]; then
    timings+=("$stage_name: FAILED after $(took)")
    echo "== ${timings[-1]}"
  fi
  echo "== stage times"
  summary
  exit "$status"
}
trap on_exit EXIT

stage() {
  stage_name=$1
  shift
  stage_start=$SECONDS
  echo "== $stage_name"
  "$@"
  timings+=("$stage_name: $(took)")
  echo "== ${timings[-1]} (passed)"
  stage_name=""
}

# A preset of CMakePresets.json: configure, build, run every test.
run_suite() {
  local preset=$1
  cmake --preset "$preset"
  cmake --build --preset "$preset" --parallel "$jobs"
  ctest --preset "$preset" --parallel "$jobs"
}

sanitized_suite() {
  export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_init_order=1:detect_stack_use_after_return=1"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
  export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0"
  run_suite asan
}

stage "normal build" run_suite dev
stage "AddressSanitizer + UndefinedBehaviorSanitizer build" sanitized_suite
# Fuzzing here is a short regression pass over the corpora (a CI run must stay within its time);
# long runs are scripts/fuzz.sh with FUZZ_SECONDS or FUZZ_RUNS (see the README).
fuzz_seconds=${FUZZ_SECONDS:-30}
stage "fuzzing (clang, $fuzz_seconds s per target)" env FUZZ_SECONDS="$fuzz_seconds" bash scripts/fuzz.sh
# Windows: the cross build (with its import check, release and installer), then the tests under wine.
# The SDK it builds against is not part of the project; without it the stage cannot be run at all,
# which is said loudly instead of failing every other result with it.
if [ -n "$windows_sdk" ]; then
  stage "Windows cross build + tests under wine" bash scripts/windows/test.sh
else
  echo "!!! WARNING: no Windows SDK (../shared/winsdk, /work/shared/winsdk or VELMOR_WINSDK): the Windows stage is SKIPPED !!!" >&2
  timings+=("Windows cross build + tests under wine: SKIPPED (no Windows SDK)")
fi
