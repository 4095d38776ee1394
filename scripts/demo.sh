#!/usr/bin/env bash
# A simulated node streaming to a subscriber on loopback for about 40 seconds.
# Usage: scripts/demo.sh BUILD_DIR
# Stops with the cause and a non-zero status when the plugin does not start
# (its configuration is refused, or its server cannot bind the address).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
demo=${DEMO_DIR:-$root/demo}
seconds=${DEMO_SECONDS:-40}
rate=${DEMO_RATE:-5000}
port=${DEMO_PORT:-}
mkdir -p "$demo"
rm -f "$demo/dictionaries.bin"

if [ -z "$port" ]; then
  port=$(python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])' 2>/dev/null || echo 10800)
fi
cat > "$demo/config.json" <<JSON
{
  "libpath": "$build/lib/libzov_geyser_plugin.so",
  "quic_plugin": {
    "address": "127.0.0.1:$port",
    "log_level": "info",
    "dictionary_compression_config": {
      "update_interval_secs": 10,
      "min_samples_for_training": 100
    }
  }
}
JSON

echo "== demo: node simulator at $rate events/s, plugin on 127.0.0.1:$port, $seconds s"
echo "== plugin log: $demo/node.log"
"$build/bin/zov-node-sim" --plugin "$build/lib/libzov_geyser_plugin.so" --config "$demo/config.json" \
  --workload synthetic --seed 7 --rate "$rate" --threads 4 --duration "$((seconds + 4))" --stats-interval 10 \
  >"$demo/node.log" 2>&1 &
sim=$!
trap 'kill $sim 2>/dev/null || true' EXIT

# Wait until the plugin's server listens; stop with the cause if it never will.
fail() {
  echo "== demo stopped: the plugin did not start: $1" >&2
  grep " WARN " "$demo/node.log" >&2 || true
  echo "== plugin log: $demo/node.log" >&2
  exit 1
}
for _ in $(seq 100); do
  grep -q "QUIC server listening on" "$demo/node.log" && break
  cause=$(grep -m1 -E "Server loop closed by error|Error loading config file" "$demo/node.log" || true)
  [ -n "$cause" ] && fail "$cause"
  if ! kill -0 $sim 2>/dev/null; then
    fail "the node simulator exited: $(grep -m1 -iE "error" "$demo/node.log" || tail -n 1 "$demo/node.log")"
  fi
  sleep 0.1
done
grep -q "QUIC server listening on" "$demo/node.log" || fail "its server did not report listening within 10 s"
sleep 1

sub="$build/bin/zov-geyser-subscribe"
vote=Vote111111111111111111111111111111111111111
stake=Stake11111111111111111111111111111111111111
# A second subscriber takes exactly what --all-accounts leaves out.
"$sub" --address "127.0.0.1:$port" --output stats --owner "$vote" --owner "$stake" --duration "$seconds" \
  >"$demo/vote_stake.txt" 2>/dev/null &
side=$!
echo "== subscriber (slots, blocks, accounts, transactions), one line per second:"
"$sub" --address "127.0.0.1:$port" --output stats \
  --slots --blocks --all-accounts --transactions --duration "$seconds" | tee "$demo/subscriber.txt" || true

wait $side || true
wait $sim || true
trap - EXIT
echo
echo "== node simulator summary:"
grep -v '^\[20' "$demo/node.log" | tail -n 4
echo
grep -E "Trained|Saved dictionaries" "$demo/node.log" | tail -n 6 || true
if [ ! -f "$demo/dictionaries.bin" ]; then
  echo "== no dictionary file was written"
else
  echo "== dictionary file: $demo/dictionaries.bin ($(stat -c %s "$demo/dictionaries.bin") bytes)"
fi

# The totals, for the explanation below.
sent=$(sed -n 's/^events: \([0-9]*\) in .*/\1/p' "$demo/node.log" | tail -n 1)
received=$(sed -n 's/^total: \([0-9]*\) events.*/\1/p' "$demo/subscriber.txt" | tail -n 1)
slots=$(sed -n 's/^total: .*[(,] slot \([0-9]*\).*/\1/p' "$demo/subscriber.txt" | tail -n 1)
vote_stake=$(sed -n 's/^total: \([0-9]*\) events.*/\1/p' "$demo/vote_stake.txt" | tail -n 1)
cat <<TEXT

== what the numbers mean
The simulator called the plugin ${sent:-?} times in $((seconds + 4)) s; the subscriber received ${received:-?} events
in $seconds s. It receives fewer, for three reasons:
  * it joined 2 s after the simulator started and stopped about 2 s before it did: at $rate
    events/s, about $((rate * 4)) events were sent while nobody listened;
  * --all-accounts leaves out vote and stake accounts (owned by
    $vote and $stake);
    a second subscriber asking for exactly those received ${vote_stake:-?} in the same time;
  * the node's CreatedBank slot status is not published: each slot has one, next to the five
    statuses that are, so about $(( ${slots:-0} / 5 )) CreatedBank calls had no event.
Together: $(( ${received:-0} + ${vote_stake:-0} + ${slots:-0} / 5 )) of the about $(( ${sent:-0} - rate * 4 )) calls made while it listened.
account, slot, block and transaction are events per second by kind; wire is the bytes of the
frames received, decoded the bytes of the payloads after decompression, ratio the decoded
over the compressed size per payload category and method (lz4, or zstd with the dictionary of
a category), dict_set the id of the dictionary set in use (each pass draws one id for the set
and one for each dictionary it trains, so ids go up by more than one).
streams=32 per_stream=[lo..hi]: the subscriber's connection has 32 streams from the server;
the first carries only dictionary sets (the one in use when it joined, then one per training
pass: lo), the other 31 share the
events in strict rotation, so each carried about hi frames, the events received / 31.
TEXT
