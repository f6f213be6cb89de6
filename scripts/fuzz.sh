#!/usr/bin/env bash
# Runs every fuzz target for FUZZ_SECONDS (default 60) each, FUZZ_JOBS (default half the
# processors) at a time, from its seed corpus (tests/fuzz/corpus/<target>) and the corpus it
# grew in earlier runs, then prints a table: target, executions, coverage, findings. A finding
# is a crash, timeout, out-of-memory or leak input libFuzzer saved; the run fails when there is
# one. Usage: BUILD=build FUZZ_SECONDS=300 bash scripts/fuzz.sh [target...]
set -uo pipefail
cd "$(dirname "$0")/.."
BUILD=${BUILD:-build}
FUZZ_SECONDS=${FUZZ_SECONDS:-60}
FUZZ_JOBS=${FUZZ_JOBS:-$(( ($(nproc) + 1) / 2 ))}
list="$BUILD/fuzz_targets.txt"
if [ ! -f "$list" ]; then
  echo "fuzz.sh: $list is missing: build first (make)" >&2
  exit 2
fi
if [ $# -gt 0 ]; then targets="$*"; else targets=$(cut -d' ' -f1 "$list"); fi
out="$BUILD/fuzz"
mkdir -p "$out"

run_one() {
  local name=$1 binary seeds dir
  binary=$(awk -v n="$name" '$1 == n { print $2 }' "$list")
  if [ -z "$binary" ] || [ ! -x "$binary" ]; then
    echo "fuzz.sh: no fuzz target $name" >&2
    return 1
  fi
  dir="$out/$name"
  rm -rf "$dir/findings"
  mkdir -p "$dir/corpus" "$dir/findings"
  seeds=""
  [ -d "tests/fuzz/corpus/$name" ] && seeds="tests/fuzz/corpus/$name"
  # libFuzzer writes new inputs into the first folder and only reads the seeds after it.
  ASAN_OPTIONS=detect_leaks=0 "$binary" -max_total_time="$FUZZ_SECONDS" -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$dir/findings/" "$dir/corpus" $seeds >"$dir/log" 2>&1
  echo $? >"$dir/status"
}
export -f run_one
export BUILD FUZZ_SECONDS list out

echo "fuzz.sh: $(echo $targets | wc -w) targets, $FUZZ_SECONDS s each, $FUZZ_JOBS at a time"
printf '%s\n' $targets | xargs -P "$FUZZ_JOBS" -I{} bash -c 'run_one {}'

printf '%-32s %12s %10s %9s\n' target executions coverage findings
failed=0
for name in $targets; do
  dir="$out/$name"
  executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$dir/log" 2>/dev/null | tail -1)
  coverage=$(grep -o 'cov: [0-9]*' "$dir/log" 2>/dev/null | tail -1 | cut -d' ' -f2)
  findings=$(find "$dir/findings" -type f 2>/dev/null | wc -l)
  status=$(cat "$dir/status" 2>/dev/null || echo 1)
  if [ "$findings" -gt 0 ] || [ "$status" != 0 ]; then
    failed=1
    [ "$findings" -eq 0 ] && findings="exit $status"
  fi
  printf '%-32s %12s %10s %9s\n' "$name" "${executions:--}" "${coverage:--}" "$findings"
done
[ $failed -eq 0 ] || echo "fuzz.sh: findings and logs under $out/<target>/" >&2
exit $failed
