#!/usr/bin/env bash
# Runs the benchmarks of a Release build and collects their results in
# bench/results/: targets.md / targets.json (every target of the fan-out
# work next to the figure and the limit measured in the same run, from
# bench/summary.py), latest.json (every benchmark's JSON under its name),
# latest.md (the tables), a PNG per curve, and each benchmark's own output
# beside them. Called by `make bench`.
#
#   bench/run.sh BUILD_DIR
#   bench/run.sh --soak BUILD_DIR   the soak benchmark alone (below)
#
# Runs, in order: bench_compression; bench_metrics; bench_quic_throughput and
# bench/quic_reference.sh (Debian's sample pair, compared on throughput and
# CPU per byte; QUIC_PAIRS pairs, default 3, interleaved); then the
# bench_e2e_load scenarios, each NAME.{json,md}: e2e_load (full speed,
# 1/4/16 subscribers, and the compression limit), call_cost, mainnet_peak,
# sustained (rates stepped up to the compression limit), cpu_per_event, stalled, idle_base / idle_1000, sparse_base /
# sparse_1 (E2E_PAIRS pairs of each, default 3, interleaved: the second is
# NAME_2, ...); and a perf profile of the node (profile.txt, PROFILE=0 skips
# it). A benchmark that is not built, or a reference whose tools are not
# installed, is skipped and said so. The exit status is non-zero only when a
# benchmark that ran failed. Takes about 15 minutes with E2E_SECONDS=5 (the
# unit of the scenarios' durations); E2E_ARGS adds options to every
# bench_e2e_load run.
set -uo pipefail

soak=0
if [ "${1:-}" = "--soak" ]; then soak=1; shift; fi
if [ $# -ne 1 ]; then
  echo "usage: $0 [--soak] BUILD_DIR" >&2
  exit 2
fi
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "$1" 2>/dev/null && pwd)" || { echo "$0: no build folder $1" >&2; exit 2; }
out="${BENCH_OUT:-$root/bench/results}"  # BENCH_OUT: another folder, for trials
mkdir -p "$out"
bin="$build/bench"
# ---- the soak (bench/run.sh --soak, `make soak`) -----------------------------
# The mainnet-peak mix (63,000 events/s, 48 transactions per mille) for
# SOAK_SECONDS (default 3600) to 16 healthy full-feed subscribers, beside 4
# that subscribe to everything and never read, 4 connections that send
# malformed filter frames every cycle and one full-feed subscriber that comes
# and goes every cycle (2 s); max_backlog_bytes 256 MiB. Writes soak.json,
# soak.md and soak_rss.png (bench/summary.py --soak) and the node's log; a
# crash of the node ends the run, and soak.err says how.
if [ "$soak" = 1 ]; then
  seconds="${SOAK_SECONDS:-3600}"
  rm -f "$out"/soak.{json,md,err} "$out"/soak_rss.png
  echo "== soak: ${seconds} s, started $(date -u +%H:%M:%SZ)" >&2
  # Samples of 1 in 256 events keep the subscribers' memory small over an hour.
  if ! timeout $((seconds + 900)) "$bin/bench_e2e_load" --out "$out" --name soak --subscribers 16 \
      --stalled 4 --malformed 4 --churn --churn-interval 2 --rate 63000 --transactions-per-mille 48 \
      --max-backlog-bytes 268435456 --duration "$seconds" --sample-every 256 --rss-interval 5 \
      --drain-limit 60 --no-compression --no-chart 2> >(tee "$out/soak.err" >&2); then
    echo "$0: the soak did not complete (see $out/soak.err and $out/soak_node_16.log)" >&2
    python3 "$root/bench/summary.py" --soak "$out"
    exit 1
  fi
  python3 "$root/bench/summary.py" --soak "$out"
  exit 0
fi

# Outputs of an earlier run must not pass for this one's.
rm -f "$out"/{latest.json,latest.md,targets.json,targets.md,compression.json,compression.txt,metrics.json,metrics.txt} \
      "$out"/quic_throughput{,_[0-9]}.txt "$out"/quic_throughput_pool.txt "$out"/quic_reference{,_[0-9]}.{txt,err,json} \
      "$out"/{call_cost,mainnet_peak,sustained,sustained_jemalloc,cpu_per_event,stalled}.json \
      "$out"/{idle_base,idle_1000,sparse_base,sparse_1}{,_[0-9]}.json \
      "$out"/{call_cost,sustained,cpu_per_event,stalled_rss}.png "$out"/profile{.perf,.txt,_dso.txt}

failed=()
note() { echo "== $*" >&2; }
# The suffix of the Nth of repeated runs: none for the first, then _2, _3, ...
repeat_suffix() { if [ "$1" -gt 1 ]; then echo "_$1"; fi; }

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
# Either side's CPU per byte moves by a fifth from one run to the next (with
# where the scheduler puts the threads), so the two run QUIC_PAIRS times
# (default 3), interleaved: quic_throughput.txt and quic_reference.json, then
# quic_throughput_2.txt and quic_reference_2.json, ... (summary.py takes the
# median of the pairs' ratios). The run with a server pool of one worker per
# core, the cost of the hand-offs between its threads, runs once.
quic_pairs="${QUIC_PAIRS:-3}"
have_reference=1
[ -f "$root/bench/quic_reference.sh" ] || have_reference=0
for i in $(seq "$quic_pairs"); do
  suffix="$(repeat_suffix "$i")"
  quic_json=null
  if [ -x "$bin/bench_quic_throughput" ]; then
    note "bench_quic_throughput ($i of $quic_pairs)"
    if timeout 300 "$bin/bench_quic_throughput" | tee "$out/quic_throughput$suffix.txt"; then
      quic_json="$(last_json_line "$out/quic_throughput$suffix.txt")"
    else
      failed+=("bench_quic_throughput$suffix")
    fi
  elif [ "$i" = 1 ]; then
    note "bench_quic_throughput is not built: skipped"
  fi
  [ "$have_reference" = 1 ] || continue
  note "quic_reference.sh ($i of $quic_pairs)"
  ours_args=()
  ours="$(grep -o '"mb_per_s": *[0-9.]*' <<<"$quic_json" | head -n 1 | grep -o '[0-9.]*$')"
  ours_cpu="$(grep -o '"cpu_ns_per_byte": *[0-9.]*' <<<"$quic_json" | head -n 1 | grep -o '[0-9.]*$')"
  [ -n "$ours" ] && ours_args=(--ours "$ours")
  [ -n "$ours_cpu" ] && ours_args+=(--ours-cpu "$ours_cpu")
  if timeout 300 bash "$root/bench/quic_reference.sh" "${ours_args[@]}" >"$out/quic_reference$suffix.txt" \
      2>"$out/quic_reference$suffix.err"; then
    cat "$out/quic_reference$suffix.txt"
    last_json_line "$out/quic_reference$suffix.txt" >"$out/quic_reference$suffix.json"
  elif grep -q 'missing' "$out/quic_reference$suffix.err"; then
    note "quic_reference.sh skipped: $(head -n 1 "$out/quic_reference$suffix.err")"
    have_reference=0
  else
    cat "$out/quic_reference$suffix.err" >&2
    failed+=("quic_reference.sh$suffix")
  fi
done
if [ -x "$bin/bench_quic_throughput" ]; then
  note "bench_quic_throughput --threads $(nproc)"
  if ! timeout 300 "$bin/bench_quic_throughput" --threads "$(nproc)" | tee "$out/quic_throughput_pool.txt"; then
    failed+=("bench_quic_throughput --threads")
  fi
fi
# The first pair stands for both in latest.json.
quic_json="$(last_json_line "$out/quic_throughput.txt")"
reference_json="$(last_json_line "$out/quic_reference.json")"

# ---- end to end -------------------------------------------------------------
# Each scenario is one bench_e2e_load run writing NAME.json / NAME.md and the
# node's logs; bench/summary.py then compares them with the targets.
e2e_json=null
e2e_names=()
# E2E NAME SECONDS_LIMIT ARGS...: one scenario; its JSON joins latest.json.
e2e() {
  local name="$1" limit="$2"
  shift 2
  note "bench_e2e_load $name: $*"
  rm -f "$out/$name".{json,md,png}
  # shellcheck disable=SC2086  # E2E_ENV (NAME=VALUE words) and E2E_ARGS (options) are lists
  if env ${E2E_ENV:-} timeout "$limit" "$bin/bench_e2e_load" --out "$out" --name "$name" "$@" ${E2E_ARGS:-} \
      >"$out/$name.out"; then
    e2e_names+=("$name")
  else
    failed+=("bench_e2e_load $name")
  fi
}
if [ -x "$bin/bench_e2e_load" ]; then
  secs="${E2E_SECONDS:-5}"
  # Full speed with 1, 4 and 16 subscribers, and the compression limit every ratio is taken to.
  e2e e2e_load 600 --duration "$((secs * 2))"
  [ -f "$out/e2e_load.json" ] && e2e_json="$(cat "$out/e2e_load.json")"
  limit="$(python3 -c 'import json,sys; print(round(json.load(open(sys.argv[1]))["compression_limit"][-1]["messages_per_s"]))' \
           "$out/e2e_load.json" 2>/dev/null || echo 400000)"
  # 1. The node's call at 0, 1, 16 and 64 full-feed subscribers, two rates.
  # The node's four calling threads get CPUs of their own, and the plugin
  # (its cpu_affinity) and the subscribers the rest: on a shared machine the
  # subscribers' wake-ups land on the node's CPUs (at 16 subscribers a p99 of
  # 6-18 µs against 3.5-3.8 kept apart, same tree); in production the
  # subscribers are elsewhere. Only with 8 CPUs or more, numbered from 0.
  cpus="$(nproc)"
  isolate=()
  if [ "$cpus" -ge 8 ] && grep -qx "Cpus_allowed_list:[[:space:]]*0-$((cpus - 1))" /proc/self/status; then
    isolate=(--node-cpus 0-3 --plugin-cpus "4-$((cpus - 1))" --subscriber-cpus "4-$((cpus - 1))")
  fi
  e2e call_cost 900 --subscribers 0,1,16,64 --rates 5000,20000 --duration "$secs" "${isolate[@]}" --no-compression \
      --no-chart
  # 2. The mainnet-peak mix to 16 subscribers.
  e2e mainnet_peak 300 --subscribers 16 --rate 63000 --transactions-per-mille 48 --duration "$((secs * 2))" \
      --no-compression --no-chart
  # 3. 1 and 16 subscribers at rising fractions of the compression limit.
  # RATES F...: the rates at those fractions of the compression limit, comma-separated.
  rates_at() {
    python3 -c 'import sys; l=float(sys.argv[1]); print(",".join(str(round(l*float(f))) for f in sys.argv[2:]))' \
        "$limit" "$@"
  }
  rates="$(rates_at 0.05 0.1 0.15 0.2 0.3 0.5 0.8 1.0)"
  e2e sustained 1200 --subscribers 1,16 --rates "$rates" --duration "$secs" --no-compression --no-chart
  # 3b. One subscriber at the top steps with jemalloc in both processes, for
  # comparison: glibc's malloc sets the encoder's ceiling (see the README).
  jemalloc=/usr/lib/x86_64-linux-gnu/libjemalloc.so.2
  if [ -f "$jemalloc" ]; then
    E2E_ENV="LD_PRELOAD=$jemalloc" e2e sustained_jemalloc 600 --subscribers 1 --rates "$(rates_at 0.5 0.8 1.0)" \
        --node-preload "$jemalloc" --duration "$secs" --no-compression --no-chart
  fi
  # 4, 5. Node CPU and context switches at 20,000 events/s by subscribers. This and
  # the pairs of 7 compare runs with and without subscribers: no training pass
  # falls in them (--training-interval 3600), since where one falls in a run,
  # whatever the subscribers, moves the node's CPU by a tenth of a core.
  no_training=(--training-interval 3600)
  # One round's CPU moves from run to run by about what a subscriber costs: the
  # rounds of 0 and 1 subscribers run three times, interleaved, and the summary
  # takes the median of the three differences; so do the pairs of 7.
  e2e cpu_per_event 900 --subscribers 0,1,0,1,0,1,2,4,8,16 --rate 20000 --duration "$secs" "${no_training[@]}" \
      --no-compression --no-chart
  # 6. Four stalled subscribers beside a healthy one, a 256 MiB budget.
  e2e stalled 300 --subscribers 1 --stalled 4 --rate 60000 --max-backlog-bytes 268435456 \
      --duration "$((secs * 4))" --drain-limit 30 --no-compression --no-chart
  # 7. 1,000 idle connections, and one subscriber of 1 % of the events, each against the same run without.
  # pairs BASE WITH LIMIT "OPTIONS OF WITH ALONE" OPTIONS...: E2E_PAIRS runs of each, interleaved.
  pairs() {
    local base=$1 with=$2 limit=$3 extra=$4 suffix i
    shift 4
    for i in $(seq "${E2E_PAIRS:-3}"); do
      suffix="$(repeat_suffix "$i")"
      e2e "$base$suffix" 300 "$@"
      # shellcheck disable=SC2086  # the options of WITH alone are a list
      e2e "$with$suffix" "$limit" $extra "$@"
    done
  }
  pairs idle_base idle_1000 600 "--idle 1000" --subscribers 0 --rate 100 --duration "$((secs * 2))" \
      "${no_training[@]}" --no-compression --no-chart
  pairs sparse_base sparse_1 300 "--sparse 1" --subscribers 0 --rate 20000 --duration "$((secs * 2))" \
      "${no_training[@]}" --no-compression --no-chart
  # Where the time goes: a profile of the node with one subscriber at 20,000 events/s.
  if command -v perf >/dev/null && [ "${PROFILE:-1}" = 1 ]; then
    note "perf profile of the node, 1 subscriber at 20000 events/s"
    "$bin/bench_e2e_load" --out "$out" --name profile --subscribers 1 --rate 20000 --duration "$((secs * 3 + 5))" \
        --no-compression --no-chart >"$out/profile.out" 2>&1 &
    driver=$!
    node_pid=""
    for _ in $(seq 100); do
      node_pid="$(pgrep -P "$driver" | head -n 1)"
      [ -n "$node_pid" ] && break
      sleep 0.1
    done
    if [ -n "$node_pid" ]; then
      sleep 5  # past the start-up and the subscription, into the workload
      perf record -F 999 -g -p "$node_pid" -o "$out/profile.perf" -- sleep "$((secs * 2))" >/dev/null 2>&1
      perf report -i "$out/profile.perf" --no-children -g none --sort dso,sym --percent-limit 0.5 --stdio 2>/dev/null \
        | grep -v '^$' | head -n 150 >"$out/profile.txt"
      perf report -i "$out/profile.perf" --no-children -g none --sort comm,dso --stdio 2>/dev/null | grep '%' \
        | head -n 40 >"$out/profile_dso.txt"
    fi
    wait "$driver" || failed+=("profile")
  fi
else
  note "bench_e2e_load is not built: skipped"
fi
# ---- collect ----------------------------------------------------------------
python3 "$root/bench/summary.py" "$out" >/dev/null || failed+=(summary.py)
commit="$(git -C "$root" rev-parse --short HEAD 2>/dev/null || echo unknown)"
when="$(date -u +%Y-%m-%dT%H:%M:%SZ)"
cores="$(nproc)"
load="$(cut -d' ' -f1-3 /proc/loadavg)"
{
  printf '{\n"commit": "%s",\n"date": "%s",\n"cores": %s,\n"load_average_at_end": "%s",\n' \
    "$commit" "$when" "$cores" "$load"
  printf '"targets": %s,\n' "$(cat "$out/targets.json" 2>/dev/null || echo null)"
  printf '"compression": %s,\n' "$compression_json"
  printf '"metrics": %s,\n' "$metrics_json"
  printf '"quic_throughput": %s,\n' "$quic_json"
  printf '"quic_reference": %s,\n' "$reference_json"
  for name in "${e2e_names[@]}"; do printf '"%s": %s,\n' "$name" "$(cat "$out/$name.json")"; done
  printf '"e2e_load": %s\n}\n' "$e2e_json"
} >"$out/latest.json"

{
  echo "# Benchmark results"
  echo
  echo "Commit $commit, $when, $cores cores (load average at the end: $load; the machine is shared, so the"
  echo "figures are noisy). Produced by \`make bench\` (bench/run.sh, bench/summary.py)."
  echo
  echo "## Targets"
  echo
  cat "$out/targets.md" 2>/dev/null || echo "Not summarised."
  for name in "${e2e_names[@]}"; do
    echo
    echo "## End to end: $name"
    echo
    cat "$out/$name.md"
  done
  for part in "Profile of the node, by thread and library:profile_dso.txt" "Profile of the node, by symbol:profile.txt" \
              "QUIC throughput:quic_throughput.txt" "QUIC reference:quic_reference.txt" \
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

note "results in $out (latest.json, latest.md, targets.md, *.png)"
if [ ${#failed[@]} -gt 0 ]; then
  echo "$0: failed: ${failed[*]}" >&2
  exit 1
fi
