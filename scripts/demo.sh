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

echo "== subscriber (slots, blocks, accounts, transactions), one line per second:"
"$build/bin/zov-geyser-subscribe" --address "127.0.0.1:$port" --output stats \
  --slots --blocks --all-accounts --transactions --duration "$seconds" || true

wait $sim || true
trap - EXIT
echo
echo "== node simulator summary:"
tail -n 6 "$demo/node.log"
echo
grep -E "Trained|Saved dictionaries" "$demo/node.log" | tail -n 6 || true
if [ -f "$demo/dictionaries.bin" ]; then
  echo "== dictionary file: $demo/dictionaries.bin ($(stat -c %s "$demo/dictionaries.bin") bytes)"
else
  echo "== no dictionary file was written"
fi
