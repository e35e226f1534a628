// The Matrix commands: `matrix-send`, `matrix-read` and `matrix provision`,
// with their flags and help.
#include "matrix/commands.h"

#include <memory>

#include "core/console.h"
#include "core/settings.h"
#include "matrix/provision.h"
#include "matrix/send_read.h"

namespace tovan::matrix {

namespace {

// Attaches the Matrix commands to the root command and connects their flags to the functions that
// do the work. Each entry hands its name and help over directly, while flags and run function are
// set up in a callback given to addLazily. That callback creates a shared options object, binds
// each flag to a member of it and installs a run lambda holding the same object. When the command
// runs, the lambda passes the filled options to the run function with the output streams. The raw
// strings are the long help texts.
constexpr const char* kSendLong = R"(Send a text message to a Matrix room via the Client-Server API.

The room is either an internal room ID (!roomid:server) or a room alias
(#alias:server); an alias is looked up in the room directory first.

Token resolution order:
  1. MATRIX_TOKEN environment variable
  2. ~/.config/tovan/credentials.json (current slot's entry)
  3. MATRIX_BOT_TOKEN environment variable (legacy)

Examples:
  tovan matrix-send '!abc123:example.org' --body "Build finished"
  cat report.md | tovan matrix-send '#team:example.org' --stdin)";

// The token order repeats the list in kSendLong because both commands get their token from
// resolveMatrixToken; a change to that lookup has to reach both texts.
constexpr const char* kReadLong = R"(Fetch and print recent messages from a Matrix room in chronological order.

Token resolution order:
  1. MATRIX_TOKEN environment variable
  2. ~/.config/tovan/credentials.json (current slot's entry)
  3. MATRIX_BOT_TOKEN environment variable (legacy)

Examples:
  tovan matrix-read '!abc123:example.org'
  tovan matrix-read '#team:example.org' --limit 100)";

// The literal is raw, so the backslashes at the line ends in the example are printed as typed and
// the shown command can be pasted into a shell. The usernames in the text come from slotUsername
// and runMatrixProvision, which must keep agreeing with it.
constexpr const char* kProvisionLong = R"(Creates a Matrix user for each named slot (via mas-cli in the Matrix
authentication service's pod) and issues a new compatibility access token
for each.

With --operator, slot usernames follow the pattern <agent>-<operator>-<N>:
  tovan-slot-1 (agent claude, operator kiv) -> claude-kiv-1
  tovan-slot-5 (agent qwen, operator kiv)   -> qwen-kiv-5
Without --operator the username falls back to <slot>-bot (legacy).

With --dispatcher it also provisions a dispatcher account named
<agent>-<operator>-dispatcher, whose token is saved under the key
"tovan-dispatcher" in credentials.json and is discovered automatically by
`tovan dispatcher run`.

Existing users are left untouched; only a new token is issued.

--save writes the tokens to ~/.config/tovan/credentials.json, where the
tovan subcommands (matrix-send, matrix-read, dispatcher run and others)
discover them automatically.

Requires kubectl access to the cluster with exec permission on the Matrix
namespace.

Examples:
  tovan matrix provision --operator kiv \
    --slot tovan-slot-1 --slot tovan-slot-2 --slot tovan-slot-3 --slot tovan-slot-4 \
    --dispatcher --save
  tovan matrix provision --operator kiv --slot tovan-slot-3 --format json)";

}  // namespace

void registerSendRead(cli::Command& root) {
  root.addLazily({.use = "matrix-send <room-id>",
                  .shortHelp = "Send a message to a Matrix room",
                  .longHelp = kSendLong,
                  .args = cli::ArgRule::exactly(1)},
                 [](cli::Command& send) {
                   // Shared ownership is needed because this callback returns before the command
                   // runs: the run lambda below keeps its own reference, so the members the flags
                   // write to are still there when it reads them.
                   auto sendOpts = std::make_shared<SendOptions>();
                   // The default is taken from settings() when this callback runs, not when
                   // registerSendRead is called.
                   send.flags().stringVar(sendOpts, &SendOptions::homeserver, "homeserver",
                                          settings().matrixHomeserver, "Matrix homeserver base URL");
                   send.flags().stringVar(sendOpts, &SendOptions::body, "body", "", "message body text");
                   send.flags().boolVar(sendOpts, &SendOptions::fromStdin, "stdin", false,
                                        "read message body from stdin");
                   // args[0] relies on ArgRule::exactly(1) above; loosening that rule would need a
                   // length check here.
                   send.setRun([sendOpts](cli::Command&, const cli::Args& args) {
                     return runMatrixSend(*sendOpts, args[0], standardOutput());
                   });
                 });
  // Built the same way as matrix-send but with an options object of its own, so the two homeserver
  // flags never share a value.
  root.addLazily({.use = "matrix-read <room-id>",
                  .shortHelp = "Read recent messages from a Matrix room",
                  .longHelp = kReadLong,
                  .args = cli::ArgRule::exactly(1)},
                 [](cli::Command& read) {
                   auto readOpts = std::make_shared<ReadOptions>();
                   read.flags().stringVar(readOpts, &ReadOptions::homeserver, "homeserver",
                                          settings().matrixHomeserver, "Matrix homeserver base URL");
                   // The 50 is also the initial value of ReadOptions::limit; keep the two equal so
                   // that a caller without flags gets the same number of messages.
                   read.flags().intVar(readOpts, &ReadOptions::limit, "limit", 50, "number of messages to fetch");
                   read.setRun([readOpts](cli::Command&, const cli::Args& args) {
                     return runMatrixRead(*readOpts, args[0], standardOutput());
                   });
                 });
}

namespace {

// Fills the `matrix` group with its subcommand. It is a named function rather than a lambda
// because registerProvision passes it to addLazily as the callback.
void fillMatrix(cli::Command& group) {
  auto o = std::make_shared<ProvisionOptions>();
  auto& provision = group.add({.use = "provision",
                               .shortHelp = "Declaratively provision per-slot Matrix accounts and access tokens",
                               .longHelp = kProvisionLong});
  auto& f = provision.flags();
  f.stringVar(o, &ProvisionOptions::namespaceName, "namespace", "matrix", "Kubernetes namespace where the MAS pod runs");
  // Unlike the homeserver flag of matrix-send, this one is a server name and not a base URL: it
  // ends up after the colon of the user ID, as in @claude-kiv-1:example.org.
  f.stringVar(o, &ProvisionOptions::homeserver, "homeserver", settings().matrixServerName,
              "Matrix homeserver domain (used to construct MXIDs)");
  f.stringArrayVar(o, &ProvisionOptions::slots, "slot", "Slot name to provision (repeatable, e.g. tovan-slot-1)");
  f.stringVar(o, &ProvisionOptions::agent, "agent", "claude",
              "Agent model prefix for username derivation (e.g. claude → claude-kiv-N, qwen → qwen-kiv-N)");
  // The empty default means "no operator", which runMatrixProvision refuses together with
  // --dispatcher and slotDisplayName answers with the "Claude (slot)" form.
  f.stringVar(o, &ProvisionOptions::operatorName, "operator", "",
              "Operator prefix for username derivation (e.g. kiv → <agent>-kiv-N)");
  f.boolVar(o, &ProvisionOptions::dispatcher, "dispatcher", false,
            "Also provision a dispatcher Matrix account (<agent>-<operator>-dispatcher), saved as tovan-dispatcher");
  f.stringVar(o, &ProvisionOptions::format, "format", "table", "Output format: table, json");
  f.boolVar(o, &ProvisionOptions::save, "save", false, "Save tokens to ~/.config/tovan/credentials.json");
  // Results and warnings get separate streams, so a failed save does not put a warning line into
  // JSON that another program reads from standard output.
  provision.setRun([o](cli::Command&, const cli::Args&) { return runMatrixProvision(*o, standardOutput(), standardError()); });
}

}  // namespace

void registerProvision(cli::Command& root) {
  root.addLazily({.use = "matrix", .shortHelp = "Manage Matrix resources (users, tokens, etc.)"}, fillMatrix);
}

}  // namespace tovan::matrix
