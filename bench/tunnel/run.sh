#!/bin/sh
# End-to-end benchmark of the tunnel (tcp kind) against the direct path and an OpenSSH reverse
# tunnel: bulk throughput, request rates, latency, idle connections held, client CPU per GiB.
# As root on Debian 12; installs what it needs from Debian. Usage: bench/tunnel/run.sh [build dir]
set -eu
cd "$(dirname "$0")/../.."
BUILD=${1:-build}
need=""
for p in nginx iperf3 wrk openssh-server openssh-client curl python3; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || need="$need $p"
done
if [ -n "$need" ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # shellcheck disable=SC2086
  apt-get install -y -qq --no-install-recommends $need
fi
[ -x "$BUILD/quorvane" ] && [ -x "$BUILD/quorvane-server" ] || {
  cmake -S . -B "$BUILD" -G Ninja
  cmake --build "$BUILD" --target quorvane quorvane-server
}
# 10,000 connections need far more descriptors than the usual soft limit, in every process.
ulimit -n "$(ulimit -Hn)"
exec python3 bench/tunnel/bench.py "$BUILD" "${ROUNDS:-3}"
