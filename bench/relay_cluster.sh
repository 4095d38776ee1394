#!/usr/bin/env bash
# The JetStream relay on a three-server NATS cluster on loopback: throughput
# into streams of 1 and 3 replicas, latency from the node's call to a consumer
# while the relay's server is stopped and started again, and 100 consumers
# with different subject filters. Writes bench/results/relay.txt (the tables)
# and relay.json. Not part of `make test` or CI; takes about a minute.
#
#   bench/relay_cluster.sh BUILD_DIR [bench_relay options, e.g. --events 200000]
set -uo pipefail

if [ $# -lt 1 ]; then
  echo "usage: $0 BUILD_DIR [options]" >&2
  exit 2
fi
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "$1" 2>/dev/null && pwd)" || { echo "$0: no build folder $1" >&2; exit 2; }
shift
bin="$build/bench/bench_relay"
if [ ! -x "$bin" ]; then
  echo "$0: $bin is not built (it needs libnats, see scripts/install-deps.sh)" >&2
  exit 2
fi
out="$root/bench/results"
mkdir -p "$out"
rm -f "$out/relay.txt" "$out/relay.json"
"$bin" --events 100000 --seconds 12 "$@" > "$out/relay.out"
status=$?
grep -v '^{' "$out/relay.out" | tee "$out/relay.txt"
grep '^{' "$out/relay.out" | tail -n 1 > "$out/relay.json"
rm -f "$out/relay.out"
exit $status
