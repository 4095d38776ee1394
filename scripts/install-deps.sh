#!/usr/bin/env bash
# Installs the Debian 12 packages needed to build, test and benchmark zov-geyser.
# Idempotent and non-interactive; runs apt-get directly as root, through sudo otherwise.
set -euo pipefail

packages=(
  build-essential cmake pkg-config git python3
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev nettle-dev
  libasio-dev libzstd-dev liblz4-dev
  rapidjson-dev libfmt-dev libspdlog-dev libcli11-dev nlohmann-json3-dev
  prometheus-cpp-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  prometheus  # for promtool: the tests check the /metrics output with it
  libnats-dev nats-server
)
# Only for the benchmarks: the reference QUIC pair (and certtool for its key), the charts,
# python3 for bench/summary.py, perf for the profile of the node, jemalloc for the
# comparison run of the sustained steps.
bench_packages=(ngtcp2-server ngtcp2-client gnutls-bin gnuplot-nox python3 linux-perf libjemalloc2)
# Only for the fuzz targets: clang and its libFuzzer runtime.
fuzz_packages=(clang-16 libclang-rt-16-dev)

want=("${packages[@]}")
case "${1:-}" in
  --with-bench) want+=("${bench_packages[@]}") ;;
  --with-fuzz) want+=("${fuzz_packages[@]}") ;;
esac

missing=()
for p in "${want[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then sudo=(); else sudo=(sudo); fi
echo "installing: ${missing[*]}"
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
