#!/usr/bin/env bash
# The whole loop on this machine: a stand-in plays Forgejo (over HTTPS) and
# its webhook, whose signed deliveries reach the real `tovan relay run`; two
# real `tovan agent wakeup` listeners run in the git worktrees tovan-slot-1
# and tovan-slot-2; the real `tovan dispatcher run` routes "/claude" comments
# to them. Every hop between tovan processes is signed with a fleet secret. Each step says what happened and checks
# it; the run stops with a non-zero status at the first step that does not
# happen, and every process and file it made goes away at the end.
# Usage: scripts/demo.sh <build-dir>
set -euo pipefail
build=$(realpath "${1:-build}")
tovan="$build/tovan"
repo=demo/tovan
work=$(mktemp -d /tmp/tovan-demo.XXXXXX)
pids=()

cleanup() {
  local status=$?
  # Newest first, so the listeners and the dispatcher still find the relay.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill -TERM "${pids[$i]}" 2>/dev/null || true; wait "${pids[$i]}" 2>/dev/null || true; done
  if [ "$status" -ne 0 ]; then
    echo "--- the last lines each process wrote ---" >&2
    for f in "$work"/*.err "$work"/standins.log; do
      [ -f "$f" ] && { echo "== ${f##*/}" >&2; tail -n 15 "$f" >&2; }
    done
  fi
  rm -rf "$work"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

step() { printf '\n\033[1m%s\033[0m\n' "$*"; }
say() { printf '  %s\n' "$*"; }
fail() { printf 'demo: FAILED: %s\n' "$*" >&2; exit 1; }

# until <seconds> <what> <command...>: waits for the command to succeed.
until_ok() {
  local limit=$1 what=$2; shift 2
  local end=$((SECONDS + limit))
  until "$@" >/dev/null 2>&1; do
    [ "$SECONDS" -lt "$end" ] || fail "$what"
    sleep 0.05
  done
}

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
port_free() { python3 -c 'import socket,sys; s=socket.socket(); s.bind(("0.0.0.0", int(sys.argv[1])))' "$1" 2>/dev/null; }

# The WAKEUP lines of a slot's file, one per line.
wakeups() { grep '^WAKEUP ' "$work/wakeup-$1.log" 2>/dev/null || true; }
# The message part of the services' log lines: "[<time> ]<level> <component>: <message>".
message() { sed -E 's/^([0-9T:.Z-]+ )?(debug|info|warn|error) [a-z ]+: //'; }
# Waits until slot $1 has $2 WAKEUP lines and prints the last one's JSON.
has_wakeups() { [ "$(wakeups "$1" | wc -l)" -ge "$2" ]; }
wait_wakeup() {
  until_ok 15 "slot $1 did not get WAKEUP line $2" has_wakeups "$1" "$2"
  wakeups "$1" | sed -n "${2}p" | cut -c8-
}
# field <json> <key>
field() { python3 -c 'import json,sys; v=json.loads(sys.argv[1]).get(sys.argv[2]); print("" if v is None else v)' "$1" "$2"; }
expect() {  # expect <what> <actual> <wanted>
  [ "$2" = "$3" ] || fail "$1: got '$2', wanted '$3'"
}

# deliver <issue> <text> [query]: alice writes a comment on the forge, and
# Forgejo's webhook delivers it, signed, to the relay; prints the relay's answer.
deliver() {
  local request
  request=$(python3 -c 'import json,sys; print(json.dumps({"issue":int(sys.argv[1]),"user":"alice","comment":sys.argv[2]}))' "$1" "$2")
  curl -sS -f -X POST "$CONTROL_URL/deliver${3:+?$3}" -H 'Content-Type: application/json' -d "$request" |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["relay"])'
}
# comment <issue> <text>: as deliver, and the relay must have relayed it.
comment() {
  local answer
  say "alice on $repo#$1: \"$2\""
  answer=$(deliver "$1" "$2") || fail "the webhook delivery could not be made"
  case "$answer" in "HTTP 200 accepted for"*) ;; *) fail "the relay did not take the delivery: $answer" ;; esac
}
# Waits for Forgejo to receive a comment on issue $1 that contains $2.
wait_ack() {
  until_ok 15 "no comment on #$1 containing \"$2\"" grep -qF "comment on $repo#$1: $2" "$work/standins.log"
  say "Forgejo got on #$1: $(grep -F "comment on $repo#$1: $2" "$work/standins.log" | tail -n 1 | sed "s/^.*#$1: //")"
}
slots_json() { curl -sS -f "http://127.0.0.1:$dport/slots"; }
slot_field() {  # slot_field <slot> <key>
  python3 -c 'import json,sys; print(json.loads(sys.stdin.read())["slots"][sys.argv[1]].get(sys.argv[2], ""))' "$1" "$2" <<<"$(slots_json)"
}

step "1. The relay, and a stand-in for Forgejo and its webhook"
# One fleet secret for every tovan process; the webhook's secret for Forgejo and the relay.
TOVAN_FLEET_SECRET=$(python3 -c 'import secrets; print(secrets.token_hex(32))')
export TOVAN_FLEET_SECRET
webhook_secret=$(python3 -c 'import secrets; print(secrets.token_hex(32))')
rport=$(free_port)
RELAY_URL="http://127.0.0.1:$rport"
TOVAN_WEBHOOK_SECRET=$webhook_secret "$tovan" relay run --port "$rport" --state-file "$work/relay.json" \
  2>"$work/relay.err" &
pids+=("$!")
until_ok 15 "the relay did not start" curl -sf "$RELAY_URL/healthz"
sed -E 's/^[0-9T:.Z-]+ /    /' "$work/relay.err"
TOVAN_WEBHOOK_SECRET=$webhook_secret "$build/tovan-standins" "$work/env" "$RELAY_URL" >"$work/standins.log" 2>&1 &
pids+=("$!")
until_ok 30 "the stand-ins did not start" test -s "$work/env"
# shellcheck disable=SC1091
source "$work/env"
export SSL_CERT_FILE
say "relay $RELAY_URL (Forgejo's webhook: $RELAY_URL/hooks/forgejo), Forgejo $FORGEJO_URL"
status=$(curl -s -o /dev/null -w '%{http_code}' -X POST "$RELAY_URL/register" -H 'Content-Type: application/json' \
  -d "{\"repo\":\"$repo\",\"url\":\"http://127.0.0.1:9/steal\"}")
expect "an unsigned registration" "$status" 401
say "an unsigned registration (no fleet secret) is refused: HTTP $status"

step "2. Two slot worktrees and their wakeup listeners"
git init -q -b main "$work/repo"
git -C "$work/repo" -c user.name=demo -c user.email=demo@example.invalid commit -q --allow-empty -m "initial"
ports=()
for n in 1 2; do
  slot=tovan-slot-$n
  git -C "$work/repo" worktree add -q -b "agent-$n" "$work/$slot"
  flags=()
  # Slot N listens on 19998 + N; only when that port is taken is another one used.
  port=$((19998 + n))
  if ! port_free "$port"; then port=$(free_port); flags+=(--port "$port"); fi
  ports+=("$port")
  (cd "$work/$slot" && exec "$tovan" agent wakeup --all --relay "$RELAY_URL" --repo "$repo" \
    --url "http://127.0.0.1:$port/wakeup" --log-file "$work/wakeup-$slot.log" \
    --events dispatch,stop,broadcast "${flags[@]}") 2>"$work/$slot.err" &
  pids+=($!)
  until_ok 15 "the listener of $slot did not start" grep -q "wakeup listener ready" "$work/$slot.err"
  health=$(curl -sS -f "http://127.0.0.1:$port/healthz")
  expect "$slot /healthz" "$(field "$health" slot)" "$slot"
  say "$slot: listening on :$port, /healthz $health"
done
say "listener of tovan-slot-1 says:"
sed -E 's/^[0-9T:.Z-]+ /    /' "$work/tovan-slot-1.err"

step "3. The dispatcher"
dport=$(free_port)
FORGEJO_TOKEN=demo-dispatcher-token "$tovan" dispatcher run --repo "$repo" --relay "$RELAY_URL" \
  --forgejo-url "$FORGEJO_URL" --state-file "$work/state.json" --port "$dport" \
  --slot "tovan-slot-1=http://127.0.0.1:${ports[0]}" --slot "tovan-slot-2=http://127.0.0.1:${ports[1]}" \
  2>"$work/dispatcher.err" &
dispatcher=$!
pids+=("$dispatcher")
until_ok 15 "the dispatcher did not start" curl -sf "http://127.0.0.1:$dport/healthz"
until_ok 15 "the dispatcher did not register with the relay" grep -q "registered wildcard" "$work/dispatcher.err"
say "listening on :$dport, registered with the relay as a wildcard for $repo"

step "4. A /claude comment reaches tovan-slot-1's WAKEUP file"
comment 42 "/claude fix the flaky test"
line=$(wait_wakeup tovan-slot-1 1)
say "tovan-slot-1: WAKEUP $line"
expect "event" "$(field "$line" event)" dispatch
expect "intent" "$(field "$line" intent)" "fix the flaky test"
expect "issue" "$(field "$line" issue)" 42
dispatcher_url=$(field "$line" dispatcher_url)
wait_ack 42 "Picked up by **tovan-slot-1**"

step "4b. A delivery with a bad signature is refused"
answer=$(deliver 42 "/claude delete everything" bad-signature) || fail "the delivery could not be made"
case "$answer" in "HTTP 401"*) ;; *) fail "a badly signed delivery was answered: $answer" ;; esac
say "Forgejo's webhook, signed with the wrong secret  →  relay: $answer"
until_ok 5 "the relay did not log the refusal" grep -q "missing or wrong signature" "$work/relay.err"
say "relay: $(grep "missing or wrong signature" "$work/relay.err" | tail -n 1 | message)"
sleep 0.3
expect "WAKEUP lines of tovan-slot-1 after the refused delivery" "$(wakeups tovan-slot-1 | wc -l)" 1
expect "WAKEUP lines of tovan-slot-2 after the refused delivery" "$(wakeups tovan-slot-2 | wc -l)" 0

step "5. The agent reports its pull request #57 and its completion"
# The agent learns the dispatcher's URL from its dispatch message.
agent() {  # agent <slot> <args...>: a one-shot run inside the slot's worktree
  local slot=$1; shift
  local out
  out=$(cd "$work/$slot" && "$tovan" agent "$@" --dispatcher-url "$dispatcher_url") || fail "tovan agent $* failed"
  say "$slot\$ tovan agent $*  →  $out"
}
agent tovan-slot-1 opened-pr 57
agent tovan-slot-1 "done"
expect "tovan-slot-1 status" "$(slot_field tovan-slot-1 status)" free
expect "tovan-slot-1 opened_pr" "$(slot_field tovan-slot-1 opened_pr)" 57

step "6. A comment on pull request #57 goes back to tovan-slot-1"
comment 57 "/claude address the review comments"
line=$(wait_wakeup tovan-slot-1 2)
say "tovan-slot-1: WAKEUP $line"
expect "issue" "$(field "$line" issue)" 57
wait_ack 57 "Picked up by **tovan-slot-1**"

step "7. While tovan-slot-1 is busy, the next request goes to tovan-slot-2"
comment 43 "/claude update the docs"
line=$(wait_wakeup tovan-slot-2 1)
say "tovan-slot-2: WAKEUP $line"
expect "issue" "$(field "$line" issue)" 43
wait_ack 43 "Picked up by **tovan-slot-2**"

step "8. With both slots busy, two more requests are queued, each told its place"
queued_ack="All slots are currently busy — your request has been queued and will be picked up when one becomes available."
comment 44 "/claude bump the version"
wait_ack 44 "$queued_ack It is number 1 in the queue."
comment 45 "/claude tidy the changelog"
wait_ack 45 "$queued_ack It is number 2 in the queue."
say "/queue: $(curl -sS -f "http://127.0.0.1:$dport/queue")"
say "what an operator sees with \`tovan dispatcher status\`:"
status=$(COLUMNS=100 "$tovan" dispatcher status --dispatcher-url "http://127.0.0.1:$dport") ||
  fail "tovan dispatcher status failed"
printf '%s\n' "$status" | sed 's/^\(.\)/    \1/'
queued=$(printf '%s\n' "$status" | grep -c 'demo/tovan#4[45] ' || true)
expect "queued requests in the status view" "$queued" "2"

step "9. \"/claude stop\" on #43 stops tovan-slot-2, which takes the oldest queued request"
comment 43 "/claude stop"
line=$(wait_wakeup tovan-slot-2 2)
say "tovan-slot-2: WAKEUP $line"
expect "event" "$(field "$line" event)" stop
line=$(wait_wakeup tovan-slot-2 3)
say "tovan-slot-2: WAKEUP $line"
expect "issue" "$(field "$line" issue)" 44

step "10. \`tovan agent done\` in tovan-slot-1 drains the queue"
agent tovan-slot-1 "done"
line=$(wait_wakeup tovan-slot-1 3)
say "tovan-slot-1: WAKEUP $line"
expect "issue" "$(field "$line" issue)" 45

step "11. What the dispatcher knows"
say "/slots: $(slots_json)"
queue=$(curl -sS -f "http://127.0.0.1:$dport/queue")
say "/queue: $queue"
expect "queue" "$queue" "[]"
metrics=$(curl -sS -f "http://127.0.0.1:$dport/metrics")
say "/metrics (Prometheus' text format), in part:"
printf '%s\n' "$metrics" | grep -E '^tovan_dispatcher_(dispatches_total|queue_handed_over_total|queue_length|slots)' |
  sed 's/^/    /'
expect "queue length in /metrics" "$(printf '%s\n' "$metrics" | grep '^tovan_dispatcher_queue_length ' | cut -d' ' -f2)" 0

step "11b. The relay, stopped while a comment is made, catches it up from Forgejo"
# start_relay <extra flags...>: the relay again on its port and file (its log appended).
start_relay() {
  TOVAN_WEBHOOK_SECRET=$webhook_secret "$tovan" relay run --port "$rport" --state-file "$work/relay.json" "$@" \
    2>>"$work/relay.err" &
  pids[0]=$!
  until_ok 15 "the relay did not start again" curl -sf "$RELAY_URL/healthz"
}
stop_relay() { kill -TERM "${pids[0]}"; wait "${pids[0]}" || fail "the relay exited with status $?"; }
printf 'demo-relay-read-token\n' >"$work/relay-token"
chmod 600 "$work/relay-token"
catch_up=(--forgejo-url "$FORGEJO_URL" --forgejo-token-file "$work/relay-token" --catch-up-interval 1s)
stop_relay
start_relay "${catch_up[@]}"
has_position() { curl -sS -f "$RELAY_URL/registrations" | grep -q '"catch_up_position"'; }
until_ok 15 "the relay took no catch-up position" has_position
say "the relay now reads $repo's comments from Forgejo (--forgejo-token-file) and keeps a position"
stop_relay
say "the relay is stopped"
answer=$(deliver 46 "/claude write the release notes") || fail "the comment could not be made"
case "$answer" in "HTTP "*) fail "a delivery reached the stopped relay: $answer" ;; esac
say "alice on $repo#46: \"/claude write the release notes\"  →  Forgejo's delivery fails and is never tried again"
start_relay "${catch_up[@]}"
until_ok 15 "the relay did not catch up the comment" grep -q "comment .* on #46 never came by webhook" "$work/relay.err"
say "relay: $(grep "on #46 never came by webhook" "$work/relay.err" | tail -n 1 | sed 's/^[0-9/]* [0-9:]* relay: //')"
wait_ack 46 "All slots are currently busy"
sleep 2.5  # two more catch-up rounds: nothing is relayed again
acks=$(grep -c "comment on $repo#46: " "$work/standins.log" || true)
expect "acknowledgements of the caught-up comment" "$acks" 1
say "/registrations (outboxes and the catch-up position):"
curl -sS -f "$RELAY_URL/registrations" | python3 -c 'import json,sys
for r in json.load(sys.stdin):
    print("    %s issue=%s outbox_depth=%s catch_up_position=%s" % (r["url"], r.get("issue", 0), r["outbox_depth"], r.get("catch_up_position", "")))'

step "11c. The dispatcher, stopped while a comment is made, answers it once after its start"
agent tovan-slot-1 "done"
wait_wakeup tovan-slot-1 4 >/dev/null  # the drain hands #46 to tovan-slot-1
agent tovan-slot-2 "done"
kill -TERM "$dispatcher"
wait "$dispatcher" || fail "the dispatcher exited with status $?"
say "the dispatcher is stopped (it deregistered from the relay, which keeps its events for its return; its state file keeps its catch-up position)"
comment 47 "/claude add a changelog entry"
say "  →  the dispatcher is down: nobody acts on it yet"
sleep 0.5
expect "WAKEUP lines of tovan-slot-2 while the dispatcher is down" "$(wakeups tovan-slot-2 | wc -l)" 3
FORGEJO_TOKEN=demo-dispatcher-token "$tovan" dispatcher run --repo "$repo" --relay "$RELAY_URL" \
  --forgejo-url "$FORGEJO_URL" --state-file "$work/state.json" --port "$dport" --catch-up-interval 1s \
  --slot "tovan-slot-1=http://127.0.0.1:${ports[0]}" --slot "tovan-slot-2=http://127.0.0.1:${ports[1]}" \
  2>>"$work/dispatcher.err" &
dispatcher=$!
pids[4]=$dispatcher
until_ok 15 "the dispatcher did not start again" curl -sf "http://127.0.0.1:$dport/healthz"
say "the dispatcher is started again on the same state file"
line=$(wait_wakeup tovan-slot-2 4)
say "tovan-slot-2: WAKEUP $line"
expect "issue" "$(field "$line" issue)" 47
# Two roads bring it back, each acted on once: the relay's kept event and the dispatcher's own catch-up.
grep -qE "again after deregistering: [1-9][0-9]* kept events to deliver" "$work/relay.err" || fail "the relay did not keep #47 for the dispatcher"
say "relay: $(grep "again after deregistering" "$work/relay.err" | tail -n 1 | message)"
wait_ack 47 "Picked up by **tovan-slot-2**"
sleep 2.5  # two more catch-up rounds: the comment is not acted on again
expect "acknowledgements of the missed comment" "$(grep -c "comment on $repo#47: " "$work/standins.log" || true)" 1
expect "WAKEUP lines of tovan-slot-2 after the catch-up rounds" "$(wakeups tovan-slot-2 | wc -l)" 4
status=$("$tovan" dispatcher status --dispatcher-url "http://127.0.0.1:$dport") || fail "tovan dispatcher status failed"
say "$(printf '%s\n' "$status" | grep '^Catch-up: ')"

step "12. Everything stops cleanly"
kill -TERM "$dispatcher"
wait "$dispatcher" || fail "the dispatcher exited with status $?"
say "dispatcher: exit status 0"
for n in 1 2; do
  pid=${pids[$((n + 1))]}
  kill -TERM "$pid"
  wait "$pid" || fail "the listener of tovan-slot-$n exited with status $?"
  grep -q ' wakeup: deregistered$' "$work/tovan-slot-$n.err" || fail "tovan-slot-$n did not deregister"
  say "tovan-slot-$n: $(grep -E ' wakeup: (shutting down|deregistered)' "$work/tovan-slot-$n.err" | message | paste -sd ' ' -), exit status 0"
done
kill -TERM "${pids[1]}"; wait "${pids[1]}" || true
kill -TERM "${pids[0]}"; wait "${pids[0]}" || fail "the relay exited with status $?"
pids=()
left=$(grep -c 'relay: registered ' "$work/relay.err" || true)
gone=$(grep -c 'relay: deregistered ' "$work/relay.err" || true)
expect "deregistrations" "$gone" "$left"
relayed=$(grep -c 'relay: delivery .*-> [0-9]* listeners' "$work/relay.err" || true)
say "the relay saw $left signed registrations and $gone deregistrations, relayed $relayed deliveries, exit status 0"
printf '\n\033[1mdemo: the whole loop ran in %ss\033[0m\n' "$SECONDS"
