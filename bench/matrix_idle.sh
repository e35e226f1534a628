#!/usr/bin/env bash
# An idle `tovan dispatcher run` with and without the embedded Matrix sync
# loop long-polling a stand-in homeserver: resident memory after start-up and
# CPU time used over an idle period (default 60 s; BENCH_IDLE_SECONDS).
# Usage: bench/matrix_idle.sh <build-dir>   (a build with -DTOVAN_BUILD_BENCH=ON)
set -euo pipefail
build=$(realpath "${1:-build-bench}")
tovan=$build/tovan
idle=${BENCH_IDLE_SECONDS:-60}
# shellcheck source=bench/common.sh
source "$(dirname "$0")/common.sh"
ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
rss_kib() { awk '/VmRSS/{print $2}' "/proc/$1/status"; }

"$build/bench_dispatcher_stand_ins" 2 >"$work/stand-ins" &
pids+=($!)
"$build/bench_matrix_homeserver_stand_in" "@dispatcher:example.org" bench-sync-token >"$work/homeserver" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/stand-ins" ] && [ -s "$work/homeserver" ] && break; sleep 0.05; done
read -r relay forge slot_urls <"$work/stand-ins"
read -r -a slots <<<"$slot_urls"
read -r homeserver <"$work/homeserver"

# Starts the dispatcher, waits until it serves (and, with Matrix, until the
# loop is long-polling), lets it settle, then measures. Prints "<rss KiB> <cpu %>".
measure() {
  local port log dpid
  port=$(free_port)
  log=$work/dispatcher-$1.log
  shift
  HOME=$work FORGEJO_TOKEN= MATRIX_SYNC_TOKEN= "$tovan" dispatcher run --repo o/r --relay "$relay" --port "$port" \
    --forgejo-url "$forge" --forgejo-token bench-token --slot "slot-1=${slots[0]}" --state-file "" "$@" 2>"$log" &
  dpid=$!
  pids+=("$dpid")
  for _ in $(seq 200); do
    curl -fsS "http://127.0.0.1:$port/healthz" >/dev/null 2>&1 && break
    sleep 0.05
  done
  if [ $# -gt 0 ]; then
    for _ in $(seq 200); do grep -q "entering loop" "$log" && break; sleep 0.05; done
  fi
  sleep 2
  local rss t0 t1 hz
  rss=$(rss_kib "$dpid")
  t0=$(ticks "$dpid")
  sleep "$idle"
  t1=$(ticks "$dpid")
  hz=$(getconf CLK_TCK)
  kill -TERM "$dpid"
  wait "$dpid" || true
  python3 -c "print($rss, '%.3f' % (100.0 * ($t1 - $t0) / $hz / $idle))"
}

read -r rss_plain cpu_plain < <(measure plain)
read -r rss_matrix cpu_matrix < <(measure matrix --matrix-sync-token bench-sync-token --matrix-homeserver "$homeserver")
echo "-- idle dispatcher, ${idle} s"
echo "   without Matrix: RSS ${rss_plain} KiB, CPU ${cpu_plain}% of a core"
echo "   with Matrix:    RSS ${rss_matrix} KiB, CPU ${cpu_matrix}% of a core"
echo "   difference:     RSS $((rss_matrix - rss_plain)) KiB (limit 2048 KiB)"
