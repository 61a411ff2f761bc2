#!/usr/bin/env bash
# Builds Velmor and runs every test twice: a normal build, then an AddressSanitizer +
# UndefinedBehaviorSanitizer build. Any failure or sanitizer report fails the run.
set -euo pipefail
source "$(dirname "$0")/common.sh"

# PowerShell 7 (installed as a .NET global tool by install-deps.sh) runs the updater script tests.
if ! command -v pwsh >/dev/null 2>&1; then
  if [ "${CI:-}" = "true" ]; then
    echo "ERROR: pwsh (PowerShell 7) not found, so the updater script tests cannot run." >&2
    exit 1
  fi
  echo "!!! WARNING: pwsh (PowerShell 7) not found: the updater script tests are SKIPPED !!!" >&2
fi

run_suite() {
  local dir=$1; shift
  cmake -S . -B "$dir" "${generator[@]}" -DCMAKE_BUILD_TYPE=Debug "$@"
  cmake --build "$dir" --parallel "$jobs"
  (cd "$dir" && ctest --output-on-failure --parallel "$jobs")
}

echo "== normal build"
run_suite build

echo "== AddressSanitizer + UndefinedBehaviorSanitizer build"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:strict_init_order=1:detect_stack_use_after_return=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0"
run_suite build-asan -DVELMOR_SANITIZE=ON

echo "== fuzzing (clang, about a minute per target)"
bash scripts/fuzz.sh
