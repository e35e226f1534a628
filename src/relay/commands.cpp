// The `relay` group: the webhook relay service.
#include "relay/commands.h"

#include <memory>

#include "cli/service_flags.h"
#include "core/settings.h"
#include "relay/run_command.h"
#include "relay/run_flags.h"

namespace tovan::relay {

namespace {

// The long help of `relay run`, one raw string so that its quotes, line breaks and aligned columns
// stay exactly as typed. The literal ends at the first closing parenthesis directly followed by a
// double quote, so an edit must never bring those two together inside the text; the reverse order,
// as after "merged" in the list of relayed events, is harmless. The figures (3 and 15 minutes, 24
// hours, 10,000 events, the 60s ceiling) are typed text and not taken from constants, so whoever
// changes such a limit in the code has to change it here by hand.
constexpr const char* kRunLong = R"(Receives Forgejo's webhook deliveries on /hooks/forgejo and POSTs each event
as a wakeup event to every listener registered for it: the dispatcher
(`tovan dispatcher run`) and the slots' wakeup listeners (`tovan agent wakeup`)
register themselves on /register and renew every 3 minutes.

Forgejo webhook (repository Settings > Webhooks > Add webhook > Forgejo):
  Target URL    http://<this host>:<port>/hooks/forgejo
  HTTP method   POST, content type application/json
  Secret        the webhook secret (below)
  Trigger on    custom events: Issue comments, Pull request comments,
                Pull request modification, Action run success and failure
Forgejo refuses to deliver to private and loopback addresses unless its
app.ini allows them: [webhook] ALLOWED_HOST_LIST = private (or the relay's
host name or CIDR). "Test delivery" is answered with a line saying the hook
works.

Secrets:
  The webhook secret comes from TOVAN_WEBHOOK_SECRET or --webhook-secret-file
  (mode 0600). A delivery whose X-Forgejo-Signature (or X-Gitea-Signature, or
  X-Hub-Signature-256) is not the HMAC-SHA256 of its body under that secret
  is refused with 401 and nothing of it is read. The relay will not start
  without one.
  The fleet secret comes from TOVAN_FLEET_SECRET or ~/.config/tovan/fleet-secret
  (mode 0600) and must be the same on every host of the fleet. Registrations
  must then be signed with it (tovan's own clients sign when they have it),
  and every POST to a listener is signed (X-Tovan-Timestamp,
  X-Tovan-Signature). Without a fleet secret the relay starts only with
  --open-registration: anyone who can reach the port can then register a URL
  and receive the repository's events.

What is relayed:
  a new comment on an issue or pull request  -> "issue_comment"
  a pull request closed or merged            -> "pull_request_closed" (status
                                                "closed" or "merged")
  an Actions run that succeeded or failed    -> "action_run" (branch, status,
                                                workflow)
Edited and deleted comments and every other event are answered and dropped.
A delivery id seen in the last hour, or a comment accepted before, is
answered without relaying it again.

Delivery: a delivery is answered ("accepted for N listeners") once its event
is written to the outbox journal beside --state-file (<state-file>.outbox,
mode 0600). Each listener has an outbox, delivered in order until the
listener answers 2xx: a connection failure, a time-out or a 5xx is tried
again after 1s, 2s, 4s, ... up to 60s between tries; another answer of 300 or
more is a refusal and is not tried again. An event waits at most 24 hours,
and an outbox holds at most 10,000 (beyond that an event is dropped for that
listener, logged and counted). Each POST carries X-Tovan-Delivery, the same
on every try ("comment-<id>" for a comment), which the listeners act on once.
A relay restarted, even after a kill, goes on where it stopped.

Catch-up: Forgejo tries a delivery once. With --forgejo-url and
--forgejo-token-file (a token that may read the repositories) the relay lists
each registered repository's comments since its last position, at start and
every --catch-up-interval, and relays each comment it never received by
webhook as the webhook would have. Positions are kept in the outbox journal;
a repository seen for the first time starts at that moment. Without a token
nothing Forgejo failed to deliver can be recovered.

Registrations: a registration for the whole repository receives every event;
one for an issue receives that issue's comments and closing; one for a
branch receives that branch's runs; one naming both an issue and a branch
receives the events of either. A registration not renewed for 15 minutes
expires, and with it what waits in its outbox. A deregistration (a listener
or the dispatcher stopping, for a restart or for good) leaves the
registration departed for 15 minutes: nothing is POSTed to it, and the
events it matches are kept in its outbox; a registration of the same URL
within that time takes it up, and the kept events it watches are delivered
in order (those it no longer watches are dropped, logged); otherwise they are
dropped with one log line giving their count. Registrations are kept in
--state-file across restarts, departed ones included; a file that is a
symbolic link, another user's, or writable by group or others is refused
(nothing restored, never replaced). GET /registrations lists them, with
their expiry (for a departed one, departed_at and the end of its wait),
their outbox (outbox_depth, oldest_undelivered, outbox_dropped) and their
repository's catch_up_position, to callers on this host only.

Metrics: GET /metrics answers Prometheus' text format to callers on this host
and to the addresses of --allow-from.

Example:
  TOVAN_WEBHOOK_SECRET=... tovan relay run --port 8080)";

// Builds the command around one RunOptions object: the flags are bound to it first, and the
// handler set last reads it. Nothing of the relay starts here; that waits until the handler is
// called.
void registerRun(cli::Command& group) {
  // Kept as a reference because the flags and the handler below must land on the command that
  // `group` holds, not on a local copy of it.
  auto& cmd = group.add({.use = "run",
                         .shortHelp = "Start the webhook relay: Forgejo deliveries in, wakeup events out",
                         .longHelp = kRunLong});
  // Shared ownership, because this function returns before the handler runs: the pointer captured
  // by the handler keeps the options alive until then. A local RunOptions captured by reference
  // would be gone by that time.
  auto o = std::make_shared<RunOptions>();
  addRunFlags(cmd.flags(), o);
  // Capturing `o` by value copies the pointer, not the options, so the handler sees what was
  // written into them after this line, such as parsed flag values.
  cmd.setRun([o](cli::Command&, const cli::Args&) {
    // Comes before runRelay so that the relay's first log lines already follow the chosen options.
    // If applying them fails, that error is the command's result and the relay is not started.
    if (auto err = cli::applyLogOptions(o->log, "relay")) return err;
    return runRelay(*o);
  });
}

// Has the signature that addLazily takes as its callback. A further subcommand of `relay` is
// registered here, beside `run`.
void fillRelay(cli::Command& group) {
  registerRun(group);
}

}  // namespace

void registerCommands(cli::Command& root) {
  // fillRelay is handed over, not called, so this line itself builds neither `run` nor its
  // options. That is why the group's name and short help are given here and not inside fillRelay.
  root.addLazily({.use = "relay", .shortHelp = "Webhook relay from Forgejo to the dispatcher and the slots"}, fillRelay);
}

}  // namespace tovan::relay
