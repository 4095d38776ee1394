#!/usr/bin/env bash
# The QUIC ceiling of the same stack (ngtcp2 + GnuTLS) on loopback: Debian's
# sample server serves a large file and the sample client downloads it.
#
#   bench/quic_reference.sh [--megabytes N] [--ours MB_PER_S [--ours-cpu NS] | --ours-bin PATH]
#
# --ours MB_PER_S      compare with a throughput measured before
# --ours-cpu NS        and with its CPU ns per byte (server and client together)
# --ours-bin PATH      run bench_quic_throughput at PATH and compare with it
#
# Needs the packages ngtcp2-server, ngtcp2-client and gnutls-bin
# (scripts/install-deps.sh --with-bench). The last line printed is a JSON
# summary; with a comparison, the line before it is the one of ours.
set -euo pipefail

megabytes=200
ours=""
ours_cpu=""
ours_bin=""
while [ $# -gt 0 ]; do
  case "$1" in
    --megabytes) megabytes="$2"; shift 2 ;;
    --ours) ours="$2"; shift 2 ;;
    --ours-cpu) ours_cpu="$2"; shift 2 ;;
    --ours-bin) ours_bin="$2"; shift 2 ;;
    *) echo "usage: $0 [--megabytes N] [--ours MB_PER_S [--ours-cpu NS] | --ours-bin PATH]" >&2; exit 2 ;;
  esac
done

for tool in gtlsserver gtlsclient certtool; do
  command -v "$tool" >/dev/null || { echo "$tool missing: run scripts/install-deps.sh --with-bench" >&2; exit 1; }
done

work=$(mktemp -d)
server_pid=""
cleanup() {
  if [ -n "$server_pid" ]; then kill "$server_pid" 2>/dev/null || true; wait "$server_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

# A throw-away key and self-signed certificate for the sample server.
certtool --generate-privkey --key-type=ecdsa --outfile "$work/key.pem" >/dev/null 2>&1
cat >"$work/cert.tmpl" <<'EOF'
cn = "localhost"
dns_name = "localhost"
expiration_days = 2
tls_www_server
EOF
certtool --generate-self-signed --load-privkey "$work/key.pem" --template "$work/cert.tmpl" \
  --outfile "$work/cert.pem" >/dev/null 2>&1

mkdir -p "$work/htdocs" "$work/download"
head -c "$((megabytes * 1024 * 1024))" /dev/zero >"$work/htdocs/file.bin"
bytes=$(stat -c %s "$work/htdocs/file.bin")

# A free UDP port on loopback.
port=$(python3 - <<'EOF' 2>/dev/null || echo 18443
import socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0))
print(s.getsockname()[1])
EOF
)

# The sample programs' own window settings: they auto-tune up to 6 MiB and run
# faster on loopback than with fixed large windows.
gtlsserver -q --htdocs="$work/htdocs" \
  127.0.0.1 "$port" "$work/key.pem" "$work/cert.pem" >"$work/server.log" 2>&1 &
server_pid=$!
sleep 0.5

# CPU seconds of a running process, and of this shell's finished children (user + system).
cpu_of() { awk -v hz="$(getconf CLK_TCK)" '{ printf "%.3f", ($14 + $15) / hz }' "/proc/$1/stat"; }
children_cpu() { times | awk 'NR == 2 { gsub(/[ms]/, " "); printf "%.3f", $1 * 60 + $2 + $3 * 60 + $4 }'; }

server_cpu_start=$(cpu_of "$server_pid")
client_cpu_start=$(children_cpu)
start=$(date +%s.%N)
timeout 120 gtlsclient -q --exit-on-all-streams-close --download="$work/download" \
  127.0.0.1 "$port" "https://127.0.0.1:$port/file.bin" >"$work/client.log" 2>&1 || {
  echo "gtlsclient failed:" >&2; tail -5 "$work/client.log" >&2; exit 1; }
end=$(date +%s.%N)
server_cpu_end=$(cpu_of "$server_pid")
client_cpu_end=$(children_cpu)

got=$(stat -c %s "$work/download/file.bin" 2>/dev/null || echo 0)
if [ "$got" != "$bytes" ]; then
  echo "download incomplete: $got of $bytes bytes" >&2
  exit 1
fi

mb_per_s=$(awk -v b="$bytes" -v s="$start" -v e="$end" 'BEGIN { printf "%.1f", b / (e - s) / 1e6 }')
echo "quic_reference: gtlsserver -> gtlsclient on loopback, $megabytes MiB file (handshake included)"
printf '  %-18s %12s\n' "MB/s" "$mb_per_s"
cpu_ns_per_byte=$(awk -v b="$bytes" -v s0="$server_cpu_start" -v s1="$server_cpu_end" \
  -v c0="$client_cpu_start" -v c1="$client_cpu_end" 'BEGIN { printf "%.2f", (s1 - s0 + c1 - c0) * 1e9 / b }')
printf '  %-18s %12s\n' "CPU ns/byte" "$cpu_ns_per_byte"

if [ -n "$ours_bin" ]; then
  line=$("$ours_bin" | tail -1)
  echo "$line"
  ours=$(sed -n 's/.*"mb_per_s":\([0-9.]*\).*/\1/p' <<<"$line")
  ours_cpu=$(sed -n 's/.*"cpu_ns_per_byte":\([0-9.]*\).*/\1/p' <<<"$line")
fi
json="\"bench\":\"quic_reference\",\"mb_per_s\":$mb_per_s,\"cpu_ns_per_byte\":$cpu_ns_per_byte"
if [ -n "$ours" ]; then
  ratio=$(awk -v o="$ours" -v r="$mb_per_s" 'BEGIN { printf "%.2f", o / r }')
  printf '  %-18s %12s\n' "ours MB/s" "$ours"
  printf '  %-18s %12s\n' "ours/reference" "$ratio"
  json="$json,\"ours_mb_per_s\":$ours,\"ratio\":$ratio"
fi
if [ -n "$ours_cpu" ]; then
  cpu_ratio=$(awk -v o="$ours_cpu" -v r="$cpu_ns_per_byte" 'BEGIN { printf "%.2f", o / r }')
  printf '  %-18s %12s\n' "ours CPU ns/byte" "$ours_cpu"
  printf '  %-18s %12s\n' "CPU ours/reference" "$cpu_ratio"
  json="$json,\"ours_cpu_ns_per_byte\":$ours_cpu,\"cpu_ratio\":$cpu_ratio"
fi
echo "{$json}"

