#!/usr/bin/env bash
# Webhook relay benchmarks against the real `tovan relay run` on loopback:
#  1. a signed delivery in -> all of 8 listeners POSTed, median and p99;
#  2. Forgejo's answer time while one listener hangs;
#  3. resident memory of the idle relay, after start-up and after the runs.
# Usage: bench/relay.sh <build-dir>
set -euo pipefail
build=$(realpath "${1:-build-bench}")
# shellcheck source=bench/common.sh
source "$(dirname "$0")/common.sh"

port=$(free_port)
TOVAN_FLEET_SECRET=$(python3 -c 'import secrets; print(secrets.token_hex(32))')
export TOVAN_FLEET_SECRET
HOME=$work TOVAN_WEBHOOK_SECRET=sample-secret TOVAN_TEST_RELAY_DELIVERY_TIMEOUT=2s \
  "$build/tovan" relay run --port "$port" --state-file "$work/registrations.json" 2>"$work/relay.err" &
rpid=$!
pids+=("$rpid")
for _ in $(seq 200); do curl -fsS "http://127.0.0.1:$port/healthz" >/dev/null 2>&1 && break; sleep 0.05; done
sleep 1
echo "-- idle relay after start-up: RSS $(awk '/VmRSS/{print $2, $3}' /proc/$rpid/status), peak (VmHWM) $(awk '/VmHWM/{print $2, $3}' /proc/$rpid/status)"

"$build/bench_relay_fanout" "http://127.0.0.1:$port" 500

sleep 3  # the hanging POSTs end at the delivery time-out
echo "-- 3. idle relay after the runs: RSS $(awk '/VmRSS/{print $2, $3}' /proc/$rpid/status), peak (VmHWM) $(awk '/VmHWM/{print $2, $3}' /proc/$rpid/status)"
kill -TERM "$rpid"
wait "$rpid"
