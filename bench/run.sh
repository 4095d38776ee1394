#!/usr/bin/env bash
# Runs the benchmarks of a Release build and collects their results in
# bench/results/: latest.json (every benchmark's JSON under its name),
# latest.md (the tables), e2e_load.png (the end-to-end chart), and each
# benchmark's own output beside them. Called by `make bench`.
#
#   bench/run.sh BUILD_DIR
#
# Runs, in order: bench_compression; bench_metrics; bench_quic_throughput and
# bench/quic_reference.sh when they exist; bench_e2e_load twice: with the
# node at full speed (e2e_load.*), then paced at PACED_RATE events/s
# (default 5000, e2e_load_paced.*), where nothing should be lost and the
# latency is that of an unloaded path. A benchmark that
# is not built, or a reference whose tools are not installed, is skipped and
# said so. The exit status is non-zero only when a benchmark that ran failed.
# Takes about three minutes (E2E_ARGS adds options to both bench_e2e_load runs).
set -uo pipefail

if [ $# -ne 1 ]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "$1" 2>/dev/null && pwd)" || { echo "$0: no build folder $1" >&2; exit 2; }
out="$root/bench/results"
mkdir -p "$out"
bin="$build/bench"
# Outputs of an earlier run must not pass for this one's.
rm -f "$out"/{latest.json,latest.md,compression.json,compression.txt,metrics.json,metrics.txt,quic_throughput.txt,quic_throughput_pool.txt,quic_reference.txt} \
      "$out"/{quic_reference.err,e2e_load.json,e2e_load.md,e2e_load.png} \
      "$out"/{e2e_load_paced.json,e2e_load_paced.md,e2e_load_paced.png}

failed=()
note() { echo "== $*" >&2; }

# The last line of FILE that is a JSON object, or "null".
last_json_line() {
  local line
  line="$(grep -E '^[[:space:]]*\{.*\}[[:space:]]*$' "$1" 2>/dev/null | tail -n 1)"
  echo "${line:-null}"
}

# A Google Benchmark program, bench_NAME: its table on the console and in
# NAME.txt, its JSON in NAME.json and in the variable NAME_json ("null" when
# it is not built or fails).
run_google_benchmark() {
  local name="$1"
  printf -v "${name}_json" '%s' null
  if [ ! -x "$bin/bench_$name" ]; then
    note "bench_$name is not built: skipped"
    return
  fi
  note "bench_$name"
  if timeout 300 "$bin/bench_$name" --benchmark_format=console \
      --benchmark_out="$out/$name.json" --benchmark_out_format=json | tee "$out/$name.txt"; then
    printf -v "${name}_json" '%s' "$(cat "$out/$name.json")"
  else
    failed+=("bench_$name")
  fi
}

# ---- micro-benchmarks: compression, what the metrics cost a node thread -----
run_google_benchmark compression
run_google_benchmark metrics

# ---- QUIC throughput of our stack, and the reference pair ------------------
quic_json=null
if [ -x "$bin/bench_quic_throughput" ]; then
  note "bench_quic_throughput"
  if timeout 300 "$bin/bench_quic_throughput" | tee "$out/quic_throughput.txt"; then
    quic_json="$(last_json_line "$out/quic_throughput.txt")"
  else
    failed+=(bench_quic_throughput)
  fi
  # The same with a server pool as large as the plugin's (one worker per core):
  # the cost of the hand-offs between its threads.
  note "bench_quic_throughput --threads $(nproc)"
  if ! timeout 300 "$bin/bench_quic_throughput" --threads "$(nproc)" | tee "$out/quic_throughput_pool.txt"; then
    failed+=("bench_quic_throughput --threads")
  fi
else
  note "bench_quic_throughput is not built: skipped"
fi

reference_json=null
if [ -f "$root/bench/quic_reference.sh" ]; then
  note "quic_reference.sh"
  ours_args=()
  ours="$(grep -o '"mb_per_s": *[0-9.]*' <<<"$quic_json" | head -n 1 | grep -o '[0-9.]*$')"
  [ -n "$ours" ] && ours_args=(--ours "$ours")
  if timeout 300 bash "$root/bench/quic_reference.sh" "${ours_args[@]}" >"$out/quic_reference.txt" \
      2>"$out/quic_reference.err"; then
    cat "$out/quic_reference.txt"
    reference_json="$(last_json_line "$out/quic_reference.txt")"
  elif grep -q 'missing' "$out/quic_reference.err"; then
    note "quic_reference.sh skipped: $(head -n 1 "$out/quic_reference.err")"
  else
    cat "$out/quic_reference.err" >&2
    failed+=(quic_reference.sh)
  fi
fi

# ---- end to end -------------------------------------------------------------
e2e_json=null
paced_json=null
if [ -x "$bin/bench_e2e_load" ]; then
  note "bench_e2e_load, node at full speed"
  # shellcheck disable=SC2086  # E2E_ARGS is a list of options
  if timeout 600 "$bin/bench_e2e_load" --out "$out" ${E2E_ARGS:-}; then
    e2e_json="$(cat "$out/e2e_load.json")"
  else
    failed+=(bench_e2e_load)
  fi
  note "bench_e2e_load, node paced at ${PACED_RATE:-5000} events/s"
  # shellcheck disable=SC2086
  if timeout 600 "$bin/bench_e2e_load" --out "$out" --name e2e_load_paced --rate "${PACED_RATE:-5000}" \
      --duration 5 --compression-seconds 1 ${E2E_ARGS:-}; then
    paced_json="$(cat "$out/e2e_load_paced.json")"
  else
    failed+=("bench_e2e_load --rate")
  fi
else
  note "bench_e2e_load is not built: skipped"
fi

# ---- collect ----------------------------------------------------------------
commit="$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)"
when="$(date -u +%Y-%m-%dT%H:%M:%SZ)"
cores="$(nproc)"
{
  printf '{\n"commit": "%s",\n"date": "%s",\n"cores": %s,\n' "$commit" "$when" "$cores"
  printf '"compression": %s,\n' "$compression_json"
  printf '"metrics": %s,\n' "$metrics_json"
  printf '"quic_throughput": %s,\n' "$quic_json"
  printf '"quic_reference": %s,\n' "$reference_json"
  printf '"e2e_load": %s,\n' "$e2e_json"
  printf '"e2e_load_paced": %s\n}\n' "$paced_json"
} >"$out/latest.json"

{
  echo "# Benchmark results"
  echo
  echo "Commit $commit, $when, $cores cores. Produced by \`make bench\` (bench/run.sh)."
  echo
  echo "## End-to-end load"
  echo
  if [ "$e2e_json" != null ]; then
    cat "$out/e2e_load.md"
    echo
    echo "Chart: e2e_load.png"
  else
    echo "Not run."
  fi
  echo
  echo "## End-to-end load, node paced at ${PACED_RATE:-5000} events/s"
  echo
  if [ "$paced_json" != null ]; then
    cat "$out/e2e_load_paced.md"
    echo
    echo "Chart: e2e_load_paced.png"
  else
    echo "Not run."
  fi
  for part in "QUIC throughput:quic_throughput.txt" "QUIC reference:quic_reference.txt" \
              "QUIC throughput, server pool of one thread per core:quic_throughput_pool.txt" \
              "Compression micro-benchmarks:compression.txt" \
              "Metrics on the node's threads:metrics.txt"; do
    title="${part%%:*}"
    file="$out/${part#*:}"
    echo
    echo "## $title"
    echo
    if [ -s "$file" ]; then
      echo '```'
      cat "$file"
      echo '```'
    else
      echo "Not run."
    fi
  done
} >"$out/latest.md"

note "results in $out (latest.json, latest.md, e2e_load.png)"
if [ ${#failed[@]} -gt 0 ]; then
  echo "$0: failed: ${failed[*]}" >&2
  exit 1
fi
