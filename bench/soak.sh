#!/usr/bin/env bash
# The soak benchmark (not part of `make bench` nor of CI): the mainnet-peak
# mix (63,000 events/s, 48 transactions per mille) for SOAK_SECONDS (default
# 3600) to 16 healthy full-feed subscribers, beside 4 that subscribe to
# everything and never read, 4 connections that send malformed filter frames
# every cycle and one full-feed subscriber that comes and goes every cycle
# (2 s). max_backlog_bytes is 256 MiB. Writes bench/results/soak.{json,md},
# the node's log, and soak_rss.png (the node's RSS over time) through
# bench/summary.py. A crash of the node ends the run; soak.err says how.
# Called by `make soak`.
#
#   bench/soak.sh BUILD_DIR
set -uo pipefail
if [ $# -ne 1 ]; then
  echo "usage: $0 BUILD_DIR" >&2
  exit 2
fi
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "$1" 2>/dev/null && pwd)" || { echo "$0: no build folder $1" >&2; exit 2; }
out="$root/bench/results"
mkdir -p "$out"
seconds="${SOAK_SECONDS:-3600}"
rm -f "$out"/soak.{json,md,err} "$out"/soak_rss.png
echo "== soak: ${seconds} s, started $(date -u +%H:%M:%SZ)" >&2
# The samples of 1 in 256 events keep the subscribers' memory small over an hour.
if ! timeout $((seconds + 900)) "$build/bench/bench_e2e_load" --out "$out" --name soak --subscribers 16 \
    --stalled 4 --malformed 4 --churn --churn-interval 2 --rate 63000 --transactions-per-mille 48 \
    --max-backlog-bytes 268435456 --duration "$seconds" --sample-every 256 --rss-interval 5 \
    --drain-limit 60 --no-compression --no-chart 2> >(tee "$out/soak.err" >&2); then
  echo "$0: the soak did not complete (see $out/soak.err and $out/soak_node_16.log)" >&2
  exit 1
fi
python3 "$root/bench/summary.py" --soak "$out"
