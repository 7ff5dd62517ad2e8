#!/usr/bin/env bash
# stress.sh [RUNS]: runs the whole test command (scripts/test.sh) RUNS times
# in a row (default 3) while stress-ng keeps one CPU worker per core busy, as
# on a loaded CI machine. Each run's output and /usr/bin/time -v figures go to
# build-stress/run-N.log and run-N.time; a line per run gives its result, CPU
# minutes (user + system) and wall time. Exits 0 only when every run passed.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-3}
bash scripts/install-deps.sh --tests
mkdir -p build-stress

# Bounded even if this script is killed before its trap runs.
stress-ng --cpu "$(nproc)" --timeout "$((runs * 3600))s" --quiet &
stress_pid=$!
trap 'kill "$stress_pid" 2>/dev/null || true; wait "$stress_pid" 2>/dev/null || true' EXIT

passed=0
failed=0
for i in $(seq 1 "$runs"); do
  log="build-stress/run-$i.log"
  times="build-stress/run-$i.time"
  if /usr/bin/time -v -o "$times" bash scripts/test.sh >"$log" 2>&1; then
    result=passed
    passed=$((passed + 1))
  else
    result=FAILED
    failed=$((failed + 1))
  fi
  cpu=$(awk -F': ' '/User time|System time/ { s += $2 } END { printf "%.1f", s / 60 }' "$times")
  wall=$(awk -F': ' '/Elapsed \(wall clock\)/ { print $2 }' "$times")
  echo "stress run $i: $result, $cpu CPU-minutes, wall $wall, load $(cut -d' ' -f1-3 /proc/loadavg)"
  [ "$result" = passed ] || grep -E "tests passed|tests failed|\(Failed\)|\(Timeout\)|FAILED" "$log" | tail -n 20 || true
done
echo "stress: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
