// The `relay` group: the webhook relay service.
#include "relay/commands.h"

#include <memory>

#include "core/settings.h"
#include "relay/run_command.h"
#include "relay/run_flags.h"

namespace tovan::relay {

namespace {

constexpr const char* kRunLong = R"(Receives Forgejo's webhook deliveries on /hooks/forgejo and POSTs each event
as a wakeup event to every listener registered for it: the dispatcher
(`tovan dispatcher run`) and the slots' wakeup listeners (`tovan agent wakeup`)
register themselves on /register and renew every 12 hours.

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
A delivery id seen in the last hour is answered without relaying it again.

Registrations: a registration for the whole repository receives every event;
one for an issue receives that issue's comments and closing; one for a
branch receives that branch's runs; one naming both an issue and a branch
receives the events of either. A registration not renewed for 36 hours
expires. Registrations are kept in --state-file across restarts; a file that
is a symbolic link, another user's, or writable by group or others is
refused (nothing restored, never replaced). GET /registrations lists them,
with their expiry, to callers on this host only.

Example:
  TOVAN_WEBHOOK_SECRET=... tovan relay run --port 8080)";

void registerRun(cli::Command& group) {
  auto& cmd = group.add({.use = "run",
                         .shortHelp = "Start the webhook relay: Forgejo deliveries in, wakeup events out",
                         .longHelp = kRunLong});
  auto o = std::make_shared<RunOptions>();
  addRunFlags(cmd.flags(), o);
  cmd.setRun([o](cli::Command&, const cli::Args&) { return runRelay(*o); });
}

}  // namespace

void registerCommands(cli::Command& root) {
  auto& group = root.add({.use = "relay", .shortHelp = "Webhook relay from Forgejo to the dispatcher and the slots"});
  registerRun(group);
}

}  // namespace tovan::relay
