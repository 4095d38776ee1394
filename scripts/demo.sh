#!/usr/bin/env bash
# A simulated node streaming to a subscriber on loopback for about 40 seconds.
# Usage: scripts/demo.sh BUILD_DIR
set -euo pipefail
build=${1:-build}
root=$(cd "$(dirname "$0")/.." && pwd)
demo="$root/demo"
seconds=${DEMO_SECONDS:-40}
rate=${DEMO_RATE:-5000}
mkdir -p "$demo"
rm -f "$demo/dictionaries.bin"

port=$(python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])' 2>/dev/null || echo 10800)
cat > "$demo/config.json" <<JSON
{
  "libpath": "$root/$build/lib/libzov_geyser_plugin.so",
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
"$root/$build/bin/zov-node-sim" --plugin "$root/$build/lib/libzov_geyser_plugin.so" --config "$demo/config.json" \
  --workload synthetic --seed 7 --rate "$rate" --threads 4 --duration "$((seconds + 4))" --stats-interval 10 \
  >"$demo/node.log" 2>&1 &
sim=$!
trap 'kill $sim 2>/dev/null || true' EXIT
sleep 2

echo "== subscriber (slots, blocks, accounts, transactions), one line per second:"
"$root/$build/bin/zov-geyser-subscribe" --address "127.0.0.1:$port" --output stats \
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
