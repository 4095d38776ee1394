#!/usr/bin/env bash
# Runs every fuzz target for SECONDS seconds, from the seed corpus of
# fuzz/corpus/<target>/ and the inputs found by earlier runs in the build folder.
# A crash, a sanitizer report, a leak, a timeout of 10 s on one input or more
# than 2 GB of memory is a finding: its input is kept in
# BUILD/fuzz/findings/<target>/ and the script exits non-zero.
# JOBS targets run at once (one core each; by default as many as there are
# cores); each still runs its full SECONDS, and the results are printed in the
# order of the targets.
# Usage: scripts/fuzz.sh BUILD_DIR SECONDS [JOBS]
set -uo pipefail
build=${1:?usage: fuzz.sh BUILD_DIR SECONDS [JOBS]}
seconds=${2:-30}
jobs=${3:-$(nproc)}
root=$(cd "$(dirname "$0")/.." && pwd)
targets=(filter_stream client_decoder config_loader dictionary_file)

# Runs target $1; its exit status goes to BUILD/fuzz/<target>.status.
run_target() {
  local t=$1
  local corpus="$build/fuzz/corpus/$t" findings="$build/fuzz/findings/$t"
  mkdir -p "$corpus" "$findings"
  "$build/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$findings/" "$corpus" "$root/fuzz/corpus/$t" >"$build/fuzz/$t.log" 2>&1
  echo $? >"$build/fuzz/$t.status"
}

echo "== ${#targets[@]} fuzz targets for ${seconds} s each, $jobs at a time: ${targets[*]}"
running=0
for t in "${targets[@]}"; do
  if [ "$running" -ge "$jobs" ]; then
    wait -n
    running=$((running - 1))
  fi
  run_target "$t" &
  running=$((running + 1))
done
wait

passed=0
failed=0
for t in "${targets[@]}"; do
  log="$build/fuzz/$t.log"
  findings="$build/fuzz/findings/$t"
  status=$(cat "$build/fuzz/$t.status" 2>/dev/null || echo "?")
  runs=$(grep -m1 -oE "stat::number_of_executed_units: *[0-9]+" "$log" | grep -oE "[0-9]+$" || echo "?")
  echo "== fuzz_$t for ${seconds} s"
  if [ "$status" = 0 ]; then
    passed=$((passed + 1))
    echo "   ok: $runs inputs, corpus $(ls "$build/fuzz/corpus/$t" | wc -l) + $(ls "$root/fuzz/corpus/$t" | wc -l) seeds"
  else
    failed=$((failed + 1))
    echo "   FINDING (exit $status), input in $findings/; the report:"
    grep -E -A12 "ERROR:|runtime error:|==[0-9]+==.*(deadly|timeout|out-of-memory)" "$log" | head -n 40
  fi
done
echo "$passed passed, $failed failed"
[ $failed -eq 0 ]
