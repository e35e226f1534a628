// The `dispatcher` group: the long-running service and its broadcast client.
#include "dispatcher/commands.h"

#include <memory>

#include "cli/service_flags.h"
#include "core/console.h"
#include "core/settings.h"
#include "dispatcher/broadcast_command.h"
#include "dispatcher/run_command.h"
#include "dispatcher/run_flags.h"
#include "dispatcher/status_command.h"

namespace tovan::dispatcher {

namespace {

// Builds the `dispatcher` command tree and connects each command's flags to the call that does its
// work. registerCommands adds the group with fillDispatcher as its filler, and that registers the
// three commands. Each command keeps its options in a shared object that both the flag bindings
// and the run callback hold, so values travel from the command line to the callback through it.
// The help texts are raw strings: line breaks, indentation and the backslashes in the examples are
// printed as they stand. They describe flags and limits that other code sets, so a change there
// has to be carried over here.
constexpr const char* kRunLong = R"(Registers a wildcard listener with the webhook relay for the given repository
and routes incoming events to the configured Claude agent slots.

On a Forgejo comment containing "/claude <intent>", the dispatcher:
  1. Finds a free slot whose wakeup listener is reachable
  2. POSTs a dispatch message to that slot's /wakeup endpoint
  3. Posts an acknowledgement comment on the Forgejo issue/PR

On "/claude stop" (or "/claude cancel"), it signals the working slot and
marks it free, and withdraws the issue's queued request if one waits.

When every slot is busy, a request waits in the queue and its requester is
told its place; each freed slot takes the oldest waiting request. With
--max-busy, work that runs longer than that (a crashed or hung agent) is
stopped as "/claude stop" would stop it, and the requester is told.

Slots are specified as --slot name=http://HOST:PORT pairs, each name the
worktree directory name its listener reports (tovan-slot-N, port 19998+N).

The dispatcher advertises http://<LAN IP>:<port> to the relay (events go to
its /wakeup) and to the slots (their reports); behind a proxy, in a container
or on a host whose first address is not the one the relay reaches, give the
URL to advertise with --url.

Example:
  tovan dispatcher run --repo ozrick/tovan \
    --slot tovan-slot-1=http://127.0.0.1:19999 \
    --slot tovan-slot-2=http://127.0.0.1:20000 \
    --forgejo-token-file /etc/tovan/forgejo-token

Who may command the agents: a "/claude" request or stop in a comment counts
only when its author has write, admin or owner permission on the repository,
as Forgejo reports it (answers are kept for five minutes; when Forgejo cannot
answer, the command is refused). Comments by the dispatcher's own account and
by the slots' accounts never command. Name further trusted logins with
--allow-user, or accept every commenter with --allow-any-commenter.

Who may call the dispatcher's port: /wakeup (the relay's door) and /healthz
are open; the slots' reports (/slot/free, /slot/opened-pr) and the listings
(/slots, /queue) are accepted from loopback and from the hosts of the --slot
URLs (looked up at start and at each relay refresh; a host that is this
machine admits every address of this machine), and from the addresses or
CIDR ranges of --allow-from; /broadcast and a matrix_message posted to
/wakeup only from loopback; /metrics (Prometheus' text format) from loopback
and --allow-from. Others get 403, and the refusal is logged.

Tokens: a value on the command line can be read by every local account (ps),
so a service should take them from files that only its user can read:
--forgejo-token-file and --slot-token-file (one name=token a line).

Nothing lost, nothing done twice: a webhook is only a hint. At start and
every --catch-up-interval the dispatcher lists the repository's comments
written since the position it keeps in its state file and handles every
"/claude" command that no webhook brought, with the same checks; comments
older than --catch-up-max-age are skipped with a log line, and a first start
begins at now (history is never replayed). Each comment is acted on once
(its id is saved with the change it caused); a dispatch is saved before the
slot is called and sent again after a restart with the same X-Tovan-Delivery
id; an acknowledgement carries a hidden marker (<!-- tovan:ack ID -->) that
is looked for before it is posted again. A follow-up whose slot cannot be
reached waits for that slot (the requester is told) and goes to any free
slot after ten minutes. Pull requests closed meanwhile stop their slots.

Matrix: with a sync token (--matrix-sync-token, MATRIX_SYNC_TOKEN, or the
"tovan-dispatcher" entry of credentials.json) the dispatcher follows every
room its account has joined and accepts invitations; a message beginning
with "!claude" becomes a request. Only senders on the bot account's own
homeserver may command this way, unless --allow-matrix-sender names who may
(a full Matrix ID such as @ann:example.org, or *:server for everyone on a
server); other "!claude" messages are logged and ignored. The sync position
is kept in the state file, so a restart resumes where it stopped; each event
is acted on once, and a message older than --catch-up-max-age is not.)";

constexpr const char* kBroadcastLong = R"(POSTs a JSON message to /broadcast on the local dispatcher, which fans it out
to every configured slot's /wakeup endpoint. Each slot then prints a WAKEUP
line, so an agent watching that slot's output sees it immediately.

Example:
  tovan dispatcher broadcast --message "Please reinstall tovan and restart your wakeup listener")";

// The raw string ends at the first closing parenthesis directly followed by a double quote. The jq
// example has the quote before the parenthesis after "free", so the text runs on; an added example
// must avoid the ending pair or the string needs its own delimiter.
constexpr const char* kStatusLong = R"(Shows the slots and the queue of a running dispatcher, read from its /slots,
/queue and /health endpoints; nothing is changed.

The slot table gives each slot's status, the repository#issue it works on,
how long it has been busy, when the dispatcher runs with --max-busy how soon
its work will be stopped, and the pull request it owns. A slot whose listener
did not answer as itself when last checked shows why instead ("unreachable
since 14:03:07", "misnamed: calls itself tovan-slot-2", "unproven: listener
has another fleet secret"); below the table stand the relay registration
with its next renewal and whether the own logins are known. The queue table gives
each waiting request, oldest first, with the user who asked and the intent,
cut to the terminal's width (or to $COLUMNS). With --json it prints one JSON
document instead, whose keys are always present, for scripts.

Example:
  tovan dispatcher status
  tovan dispatcher status --json | jq -r '.slots[] | select(.status == "free") | .name')";

// Unlike the other two commands, this one creates its options and declares its flags inside the
// callback given to addLazily, so none of that happens until the callback is invoked.
void registerRun(cli::Command& group) {
  group.addLazily({.use = "run",
                   .shortHelp = "Start the dispatcher: register with the relay and route events to slots",
                   .longHelp = kRunLong},
                  [](cli::Command& cmd) {
                    auto o = std::make_shared<RunOptions>();
                    // The shared pointer itself is handed over, not a reference to the options, so
                    // the flag bindings can share ownership of the object that the run callback
                    // reads.
                    addRunFlags(cmd.flags(), o);
                    // Capturing o by value keeps the options alive after the enclosing callback
                    // has returned. A capture by reference would dangle, because o is a local
                    // variable there.
                    cmd.setRun([o](cli::Command&, const cli::Args&) {
                      // Log options come first, so that the dispatcher's start already runs under
                      // them. If they cannot be applied, the error is returned and the dispatcher
                      // is not started.
                      if (auto err = cli::applyLogOptions(o->log, "dispatcher")) return err;
                      return runDispatcher(*o);
                    });
                  });
}

// Positional words are let through by the argument rule and judged in the run callback: `broadcast
// hello` gets as far as checkBroadcastInput, which sees both the words and the flag values and can
// name the right flag in its error.
void registerBroadcast(cli::Command& group) {
  auto& cmd = group.add({.use = "broadcast",
                         .shortHelp = "Send a message to all slot wakeup listeners via the local dispatcher",
                         .longHelp = kBroadcastLong,
                         .args = cli::ArgRule::any()});  // refused below, with the flag to use instead
  auto o = std::make_shared<BroadcastOptions>();
  auto& f = cmd.flags();
  // Each binding pairs the shared options with a pointer to one member, so the parsed value lands
  // in the object the callback captured. The default port fits a dispatcher listening on 18081;
  // for one on another port the flag has to be given.
  f.intVar(o, &BroadcastOptions::dispatcherPort, "dispatcher-port", 18081, "Local dispatcher port");
  f.stringVar(o, &BroadcastOptions::message, "message", "", "Human-readable message to include in the broadcast");
  f.stringVar(o, &BroadcastOptions::event, "event", "broadcast", "Event type to set in the broadcast payload");
  cmd.setRun([o](cli::Command&, const cli::Args& args) {
    // The check must stay ahead of runBroadcast: a refused input returns here, before a message
    // goes out to the slots.
    if (auto err = checkBroadcastInput(*o, args)) return err;
    return runBroadcast(*o, standardOutput());
  });
}

// Follows the same pattern as registerBroadcast, but its callback ignores the positional
// arguments, since no rule letting them through is set here.
void registerStatus(cli::Command& group) {
  auto& cmd = group.add({.use = "status",
                         .shortHelp = "Show the slots and the queue of a running dispatcher",
                         .longHelp = kStatusLong});
  auto o = std::make_shared<StatusOptions>();
  auto& f = cmd.flags();
  // The default is read from the freshly made options, so the URL is written in one place, the
  // initial value in StatusOptions. The binding must therefore come before anything else changes
  // that member.
  f.stringVar(o, &StatusOptions::dispatcherURL, "dispatcher-url", o->dispatcherURL, "Base URL of the dispatcher");
  f.boolVar(o, &StatusOptions::json, "json", false, "Print one JSON document instead of tables");
  // The output and its width are looked up when the command runs, not when it is registered, so
  // the tables fit the terminal as it is at that moment.
  cmd.setRun([o](cli::Command&, const cli::Args&) { return runStatus(*o, standardOutput(), outputColumns()); });
}

void fillDispatcher(cli::Command& group) {
  registerRun(group);
  registerBroadcast(group);
  registerStatus(group);
}

}  // namespace

// fillDispatcher is passed as a function, not called, so registering the group costs only its name
// and short help until the filler is invoked.
void registerCommands(cli::Command& root) {
  root.addLazily(
      {.use = "dispatcher", .shortHelp = "Non-LLM dispatcher that routes Forgejo events to Claude agent slots"},
      fillDispatcher);
}

}  // namespace tovan::dispatcher
