#!/usr/bin/env bash
# `make demo` with its address taken by another socket: the demo must stop at
# once, name the cause and exit non-zero, instead of running a subscriber
# against nothing and exiting 0.
# Usage: demo_stops_when_the_plugin_does_not_start.sh BUILD_DIR
set -uo pipefail
build=$1
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'kill $holder 2>/dev/null; rm -rf "$work"' EXIT

python3 -c '
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1], flush=True)
time.sleep(120)' >"$work/port" &
holder=$!
for _ in $(seq 50); do [ -s "$work/port" ] && break; sleep 0.1; done
port=$(cat "$work/port")

DEMO_DIR="$work/demo" DEMO_PORT=$port DEMO_SECONDS=30 "$here/../demo.sh" "$build" >"$work/out" 2>&1
status=$?
cat "$work/out"
if [ $status -eq 0 ]; then echo "FAIL: the demo exited 0"; exit 1; fi
if ! grep -q "demo stopped: the plugin did not start: .*Address already in use" "$work/out"; then
  echo "FAIL: the cause is not named"
  exit 1
fi
if grep -q "== subscriber" "$work/out"; then echo "FAIL: the subscriber was started"; exit 1; fi
echo "PASS"
