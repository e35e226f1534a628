#!/usr/bin/env bash
# Slow and hostile clients against the real `tovan relay run` (the dispatcher
# and the listener share its HTTP server core):
#  1. GET /healthz latency (wrk, p99) while 1,000 slow connections are open,
#     each sending a body one byte every 2 s (goal: p99 under 50 ms);
#  2. resident memory while 100 connections each send a 16 MB body less its
#     last byte and hold it (goal: under 256 MiB).
# Usage: bench/slow_clients.sh <build-dir>
set -euo pipefail
build=$(realpath "${1:-build-bench}")
here=$(realpath "$(dirname "$0")")
# shellcheck source=bench/common.sh
source "$(dirname "$0")/common.sh"
ulimit -n 8192

start_relay() {
  port=$(free_port)
  HOME=$work TOVAN_WEBHOOK_SECRET=bench-webhook-secret TOVAN_FLEET_SECRET= "$build/tovan" relay run --port "$port" \
    --state-file "" --open-registration 2>"$work/relay.err" &
  rpid=$!
  pids+=("$rpid")
  for _ in $(seq 200); do curl -fsS "http://127.0.0.1:$port/healthz" >/dev/null 2>&1 && break; sleep 0.05; done
}
stop_relay() {
  kill -TERM "$rpid"
  wait "$rpid" || true
}
memory() { echo "RSS $(awk '/VmRSS/{print $2, $3}' /proc/$rpid/status), peak (VmHWM) $(awk '/VmHWM/{print $2, $3}' /proc/$rpid/status)"; }

echo "-- 1. GET /healthz while 1,000 slow connections are open (wrk, 4 connections, 8 s)"
start_relay
python3 "$here/slow_clients.py" slow "$port" 1000 14 &
spid=$!
pids+=("$spid")
for _ in $(seq 400); do [ "$(ls /proc/$rpid/task | wc -l)" -ge 1000 ] && break; sleep 0.05; done
echo "   relay threads: $(ls /proc/$rpid/task | wc -l)"
wrk -t1 -c4 -d8s --latency "http://127.0.0.1:$port/healthz" >"$work/wrk.txt"
grep -E "^ +(50|99)%|Requests/sec|requests in|Non-2xx|Socket errors" "$work/wrk.txt" | sed 's/^ */   /'
wait "$spid"
echo "   relay: $(memory)"
stop_relay

echo "-- 2. 100 connections each holding a 16 MB body less its last byte"
start_relay
echo "   idle relay: $(memory)"
python3 "$here/slow_clients.py" trickle "$port" 100 16000000 >"$work/trickle.txt" &
tpid=$!
pids+=("$tpid")
for _ in $(seq 1200); do grep -q "refused" "$work/trickle.txt" && break; sleep 0.05; done
cat "$work/trickle.txt"
echo "   relay while they are held: $(memory)"
curl -fsS -o /dev/null -w "   GET /healthz meanwhile: %{http_code} in %{time_total} s\n" "http://127.0.0.1:$port/healthz"
kill -TERM "$tpid"
wait "$tpid" || true
stop_relay
