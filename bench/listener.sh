#!/usr/bin/env bash
# Wakeup listener benchmarks against the real `tovan agent wakeup`:
#  1. resident memory when idle (VmHWM, the peak) after start-up and registration;
#  2. wrk, 32 connections on loopback: POST /wakeup, every line written to the output file.
# Usage: bench/listener.sh <build-dir>
set -euo pipefail
build=$(realpath "${1:-build-bench}")
here=$(realpath "$(dirname "$0")")
# shellcheck source=bench/common.sh
source "$(dirname "$0")/common.sh"

# The real relay, open to unsigned registrations (this run has no fleet secret).
rport=$(free_port)
RELAY_URL="http://127.0.0.1:$rport"
HOME=$work TOVAN_WEBHOOK_SECRET=bench-webhook-secret TOVAN_FLEET_SECRET= "$build/tovan" relay run --port "$rport" \
  --state-file "" --open-registration 2>"$work/relay.err" &
pids+=($!)
for _ in $(seq 200); do curl -fsS "$RELAY_URL/healthz" >/dev/null 2>&1 && break; sleep 0.05; done

port=$(free_port)
HOME=$work "$build/tovan" agent wakeup --all --relay "$RELAY_URL" --port "$port" \
  --url "http://127.0.0.1:$port/wakeup" --log-file "$work/wakeup.log" 2>"$work/listener.err" &
lpid=$!
pids+=("$lpid")
for _ in $(seq 200); do grep -q "ready on" "$work/listener.err" 2>/dev/null && break; sleep 0.05; done
curl -fsS "http://127.0.0.1:$port/healthz" >/dev/null
sleep 1

echo "-- 1. idle listener: RSS $(awk '/VmRSS/{print $2, $3}' /proc/$lpid/status), peak (VmHWM) $(awk '/VmHWM/{print $2, $3}' /proc/$lpid/status)"

echo "-- 2. wrk, 32 connections, 10 s, POST /wakeup"
# Drain once, so the pending buffer (kept for agents that were not watching)
# does not grow during the run, as with an agent that follows its file.
curl -fsS "http://127.0.0.1:$port/pending" >/dev/null
wrk -t2 -c32 -d10s -s "$here/listener_wakeup.lua" "http://127.0.0.1:$port/wakeup" >"$work/wrk.txt"
sed 's/^/   /' "$work/wrk.txt" | grep -E "Requests/sec|Latency|requests in|Non-2xx" || true
answered=$(awk '/requests in/{print $1}' "$work/wrk.txt")
written=$(grep -c '^WAKEUP ' "$work/wakeup.log")
echo "   WAKEUP lines in the file: $written (answered requests: $answered)"
echo "   after the run: RSS $(awk '/VmRSS/{print $2, $3}' /proc/$lpid/status), peak (VmHWM) $(awk '/VmHWM/{print $2, $3}' /proc/$lpid/status)"
kill -TERM "$lpid"
wait "$lpid"
