#!/usr/bin/env bash
# A local end-to-end run of the dispatcher: stand-ins play the relay, Forgejo
# (over HTTPS) and two slot listeners on loopback; the real `tovan dispatcher
# run` registers with the relay, a "/claude" comment event is delivered to it
# the way the relay would, and the request reaches a slot and is acknowledged
# on Forgejo. Then a broadcast, a graceful stop, and what everyone saw.
# Usage: scripts/demo.sh <build-dir>
set -euo pipefail
build=$(realpath "${1:-build}")
work=$(mktemp -d /tmp/tovan-demo.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT

wait_for() {  # wait_for <what> <command...>
  local what=$1; shift
  for _ in $(seq 1 100); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  echo "demo: $what did not come up" >&2
  return 1
}

"$build/tovan-standins" "$work/env" 2 >"$work/standins.log" 2>&1 &
pids+=($!)
wait_for "stand-ins" test -s "$work/env"
# shellcheck disable=SC1091
source "$work/env"
export SSL_CERT_FILE

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
# shellcheck disable=SC2086
FORGEJO_TOKEN=demo-dispatcher-token "$build/tovan" dispatcher run \
  --repo demo/tovan --relay "$RELAY_URL" --forgejo-url "$FORGEJO_URL" $SLOT_FLAGS \
  --state-file "$work/state.json" --port "$port" 2>"$work/dispatcher.log" &
dispatcher=$!
pids+=($dispatcher)
wait_for "dispatcher" curl -sf "http://127.0.0.1:$port/healthz"

echo "== a comment \"/claude fix the flaky test\" by alice on demo/tovan#42 arrives from the relay"
curl -sS -X POST "http://127.0.0.1:$port/wakeup" -H 'Content-Type: application/json' \
  -d '{"event":"issue_comment","repo":"demo/tovan","issue":42,"title":"Flaky test","user":"alice","comment":"/claude fix the flaky test"}'
echo "== /slots"
curl -sS "http://127.0.0.1:$port/slots"
echo "== broadcast"
"$build/tovan" dispatcher broadcast --dispatcher-port "$port" --message "hello, slots"
echo "== SIGTERM"
kill -TERM "$dispatcher"
wait "$dispatcher" && echo "dispatcher exited with status 0"

echo "== what the stand-ins received"
cat "$work/standins.log"
echo "== dispatcher log"
cat "$work/dispatcher.log"
echo "== state file $work/state.json"
cat "$work/state.json"; echo
