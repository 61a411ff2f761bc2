#!/usr/bin/env bash
# The test command as a newcomer's machine or CI meets it, on a busy machine: clones this
# repository afresh into a temporary folder and runs its .ci/run while stress-ng keeps every core
# busy, with fonts-noto-mono installed (a common desktop font that Qt 6.4 does not see as
# fixed-pitch). Prints each run's wall time; the run's own output (with its stage times) goes to
# a log beside it.
#
#   bash scripts/load-test.sh                 one run of the committed HEAD
#   bash scripts/load-test.sh 3               three runs in a row (stops at the first failure)
#   bash scripts/load-test.sh 3 <commit>      ... of another commit
#   LOAD_CPUS=1 bash scripts/load-test.sh     a lighter load (stress-ng workers; default: every core)
#
# Only committed work is tested: the clone is of the commit, not of the working tree.
set -euo pipefail
cd "$(dirname "$0")/.."

runs=${1:-1}
commit=$(git rev-parse "${2:-HEAD}")
cpus=${LOAD_CPUS:-$(nproc)}

bash scripts/lib/install-deps.sh stress-ng fonts-noto-mono

work=$(mktemp -d /var/tmp/velmor-load-test.XXXXXX)
logs=${LOAD_TEST_LOGS:-/var/tmp/velmor-load-test-logs}
mkdir -p "$logs"
stress_pid=""
cleanup() {
  if [ -n "$stress_pid" ]; then
    kill "$stress_pid" 2>/dev/null || true
    wait "$stress_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

stress-ng --cpu "$cpus" --quiet &
stress_pid=$!
echo "== load: stress-ng --cpu $cpus (pid $stress_pid) on $(nproc) cores; commit $commit"

passed=0
for run in $(seq 1 "$runs"); do
  rm -rf "$work/velmor"
  git clone --quiet --no-local "$PWD" "$work/velmor"
  git -C "$work/velmor" checkout --quiet --detach "$commit"
  log="$logs/run-$(date +%Y%m%d-%H%M%S)-$run.log"
  echo "== run $run of $runs (log: $log)"
  start=$SECONDS
  status=0
  (cd "$work/velmor" && CI=true bash .ci/run </dev/null >"$log" 2>&1) || status=$?
  seconds=$((SECONDS - start))
  sed -n '/^== stage times/,$p' "$log"
  printf '== run %d: %s in %dm%02ds (load average now: %s)\n' "$run" \
    "$([ "$status" -eq 0 ] && echo passed || echo "FAILED (exit $status)")" \
    $((seconds / 60)) $((seconds % 60)) "$(cut -d' ' -f1-3 /proc/loadavg)"
  if [ "$status" -ne 0 ]; then
    tail -n 40 "$log"
    break
  fi
  passed=$((passed + 1))
done
echo "== $passed of $runs runs passed under stress-ng --cpu $cpus"
[ "$passed" -eq "$runs" ]
