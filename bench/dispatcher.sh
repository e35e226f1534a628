#!/usr/bin/env bash
# Dispatcher benchmarks against the real `tovan dispatcher run`:
#  1. wrk, 32 connections on loopback: /wakeup with a comment without command, and /healthz;
#  2. one /claude request end to end (identity check, dispatch, save, acknowledgement);
#  3. save with 50 slots and 10,000 queued requests, and the dispatcher's RSS in that state;
#  4. after a restart, the time until a comment the dispatcher missed is answered.
# Usage: bench/dispatcher.sh <build-dir>   (a build with -DTOVAN_BUILD_BENCH=ON)
set -euo pipefail
build=$(realpath "${1:-build-bench}")
here=$(realpath "$(dirname "$0")")
tovan=$build/tovan
# shellcheck source=bench/common.sh
source "$(dirname "$0")/common.sh"

# Starts the dispatcher with the given extra arguments; sets $port and $dpid.
start_dispatcher() {
  port=$(free_port)
  HOME=$work FORGEJO_TOKEN= "$tovan" dispatcher run --repo o/r --relay "$relay" --port "$port" \
    --forgejo-url "$forge" --forgejo-token bench-token "$@" 2>"$work/dispatcher.log" &
  dpid=$!
  pids+=("$dpid")
  for _ in $(seq 200); do
    curl -fsS "http://127.0.0.1:$port/healthz" >/dev/null 2>&1 && return 0
    sleep 0.05
  done
  echo "dispatcher did not start:" >&2
  cat "$work/dispatcher.log" >&2
  exit 1
}
stop_dispatcher() { kill -TERM "$dpid"; wait "$dpid" || true; }

"$build/bench_dispatcher_stand_ins" 50 >"$work/stand-ins" &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/stand-ins" ] && break; sleep 0.05; done
read -r relay forge slot_urls <"$work/stand-ins"
read -r -a slots <<<"$slot_urls"

echo "-- 1. wrk, 32 connections, 10 s each"
start_dispatcher --slot "slot-1=${slots[0]}" --slot "slot-2=${slots[1]}" --state-file "$work/state-1.json"
wrk -t2 -c32 -d10s -s "$here/dispatcher_wakeup.lua" "http://127.0.0.1:$port/wakeup" | sed 's/^/   /' | grep -E "Requests/sec|Latency|requests in|Non-2xx" || true
wrk -t2 -c32 -d10s "http://127.0.0.1:$port/healthz" | sed 's/^/   /' | grep -E "Requests/sec|Latency|requests in|Non-2xx" || true
stop_dispatcher

echo "-- 2. /claude end to end (state file on $(df -T "$work" | awk 'NR==2{print $2}'), flushed to disk on every save)"
start_dispatcher --slot "slot-1=${slots[0]}" --state-file "$work/state-2.json"
"$build/bench_dispatcher_claude_request" "$port" 300 "$forge" | sed 's/^/   /'
stop_dispatcher

echo "-- 3. save with 50 slots and 10,000 queued requests"
python3 - "$work/state-3.json" <<'PY'
import json, sys
slots = {f"slot-{i}": {"status": "free", "assigned_at": "0001-01-01T00:00:00Z"} for i in range(1, 51)}
queue = [{"evt": {"event": "issue_comment", "repo": "o/r", "issue": 1000 + i, "title": f"Issue number {1000 + i}",
                  "user": "alice", "comment": f"/claude please look into issue {1000 + i} and fix it"},
          "intent": f"please look into issue {1000 + i} and fix it"} for i in range(10000)]
json.dump({"slots": slots, "queue": queue}, open(sys.argv[1], "w"), indent=2)
PY
"$build/bench_dispatcher_save" "$work/state-3.json" 50 | sed 's/^/   /'
echo "   state file: $(stat -c %s "$work/state-3.json") bytes"
# The real dispatcher in that state: every slot busy (so no start-up drain), 10,000 queued.
python3 - "$work/state-3.json" <<'PY'
import json, sys
doc = json.load(open(sys.argv[1]))
for name, s in doc["slots"].items():
    s.update(status="busy", assigned_issue=int(name.split("-")[1]), assigned_repo="o/r")
json.dump(doc, open(sys.argv[1], "w"), indent=2)
PY
args=()
for i in $(seq 1 50); do args+=(--slot "slot-$i=${slots[$((i-1))]}"); done
start_dispatcher "${args[@]}" --state-file "$work/state-3.json"
queued=$(curl -fsS "http://127.0.0.1:$port/slots" | python3 -c 'import json,sys; print(json.load(sys.stdin)["queue_length"])')
echo "   dispatcher with $queued queued: RSS $(awk '/VmRSS/{print $2, $3}' /proc/$dpid/status), peak $(awk '/VmHWM/{print $2, $3}' /proc/$dpid/status)"
stop_dispatcher

echo "-- 4. a comment made while the dispatcher was stopped, answered after its start"
"$build/bench_dispatcher_catch_up" 10 | sed 's/^/   /'
