#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang, AddressSanitizer and UndefinedBehaviorSanitizer
# (in build-fuzz) and runs each over its seed corpus for a bounded time.
#
#   scripts/fuzz.sh                      each target for 60 seconds (the test command: 30)
#   FUZZ_SECONDS=3600 scripts/fuzz.sh    each target for an hour
#   FUZZ_RUNS=10000000 scripts/fuzz.sh   each target for ten million executions
#   FUZZ_RUNS=10000000 FUZZ_SECONDS=900 scripts/fuzz.sh
#                                        ten million executions, or 15 minutes if that comes first
#   scripts/fuzz.sh fuzz_endpoint ...    only the named targets
#
# New inputs that reach new code are kept in build-fuzz/corpus/<target> (the seeds in
# fuzz/corpus/<target> are never changed). A crash, a sanitizer report or a broken property
# fails the run and leaves the input in build-fuzz/findings/<target>/; replay it with
#   build-fuzz/fuzz/<target> build-fuzz/findings/<target>/crash-...
set -euo pipefail
source "$(dirname "$0")/lib/common.sh"

dir=${FUZZ_BUILD_DIR:-build-fuzz}
seconds=${FUZZ_SECONDS:-60}
all=(fuzz_reply_stream fuzz_decode_object fuzz_content_type fuzz_endpoint fuzz_update_endpoint fuzz_release
     fuzz_gateway_request fuzz_gateway_files)
targets=("${@:-${all[@]}}")

# Optimised as OSS-Fuzz builds its sanitizer targets: -O1 and line tables only. Stack traces keep
# their files and lines, and the build compiles in about three quarters of the time the preset's
# -O2 -g takes (measured on gateway/gateway.cpp: 24 s instead of 32 s), which the test command's
# time budget feels.
cmake --preset fuzz -B "$dir" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only -DNDEBUG"
cmake --build "$dir" --parallel "$jobs" --target "${targets[@]}"

# A target keeps nothing from one input to the next, so a use after free can only touch memory
# freed during the same input: far less than 32 MiB at these input sizes. ASan's default
# quarantine (256 MiB) would find nothing more, and cycling through it costs a third of the
# run in page faults.
# No fake stacks for returned frames either: with them, the stack traces recorded at each
# allocation kept coming out different, and ASan keeps every distinct trace for the life of the
# process (fuzz_reply_stream: 1.4 million traces, 86 MB, after 90,000 inputs, so libFuzzer's
# 2 GB memory limit ended a run after about two million; without them it stays at 170 MB).
# That check (a local used after its function returned) stays on in the sanitizer test run,
# where the coroutines are.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=0:quarantine_size_mb=32"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
limit=()
[ -n "${FUZZ_RUNS:-}" ] && limit+=(-runs="$FUZZ_RUNS")
if [ -n "${FUZZ_SECONDS:-}" ] || [ -z "${FUZZ_RUNS:-}" ]; then
  limit+=(-max_total_time="$seconds")
fi
# Each target is one process on one core: as many run side by side as there are cores. Each one's
# output is kept apart and shown whole once it has ended, in the order of the list.
mkdir -p "$dir/logs"
pids=()
# Ended early (a signal to this script alone), it takes its targets with it.
trap 'kill $(jobs -p) 2>/dev/null || true' EXIT
for target in "${targets[@]}"; do
  while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do sleep 1; done
  mkdir -p "$dir/corpus/$target" "$dir/findings/$target"
  "$dir/fuzz/$target" "${limit[@]}" -timeout=10 -max_len=4096 -print_final_stats=1 \
    -artifact_prefix="$dir/findings/$target/" "$dir/corpus/$target" "fuzz/corpus/$target" \
    >"$dir/logs/$target.log" 2>&1 &
  pids+=($!)
done
failed=()
for i in "${!targets[@]}"; do
  status=0
  wait "${pids[$i]}" || status=$?
  echo "== fuzzing ${targets[$i]} (${limit[*]}): exit $status"
  cat "$dir/logs/${targets[$i]}.log"
  [ "$status" -eq 0 ] || failed+=("${targets[$i]}")
done
if [ "${#failed[@]}" -gt 0 ]; then
  echo "== fuzzing failed: ${failed[*]} (inputs in $dir/findings/)" >&2
  exit 1
fi
