// The flags of `dispatcher run` (see run_flags.h).
#include "dispatcher/run_flags.h"

#include "core/settings.h"

namespace tovan::dispatcher {

// Registers the command line of the service by tying each flag to a field of one shared
// RunOptions, together with its default and help text. Values are stored as given: slot and token
// pairs are split later, by parseSlotFlags and applySlotTokens, and empty Matrix tokens are looked
// up elsewhere by the functions in run_tokens.cpp. Some defaults come from settings(), which is
// read while the flags are being registered, so the settings must be in place before this runs.
void addRunFlags(cli::FlagSet& f, const std::shared_ptr<RunOptions>& o) {
  f.stringVar(o, &RunOptions::repo, "repo", "",
              "Forgejo repo in owner/name form (default: $TOVAN_REPO, else the git remote origin, else "
              "ozrick/tovan)");
  f.stringVar(o, &RunOptions::relay, "relay", settings().relayURL, "Relay base URL");
  // The same 18081 is the initializer of RunOptions::port; change both together, or options built
  // without flags will use another port.
  f.intVar(o, &RunOptions::port, "port", 18081, "Local port for the dispatcher HTTP server");
  f.stringVar(o, &RunOptions::url, "url", "",
              "base URL the relay and the slots reach this dispatcher at, for a proxy, a container or a "
              "host with several addresses (default: http://<auto-detected LAN IP>:<port>)");
  f.stringArrayVar(o, &RunOptions::slots, "slot", "Slot in name=URL form (repeatable)");
  f.stringArrayVar(o, &RunOptions::slotTokens, "slot-token",
                   "Per-slot Forgejo token in name=token form (repeatable); overrides --forgejo-token for "
                   "that slot's ack comments");
  f.stringVar(o, &RunOptions::forgejoURL, "forgejo-url", settings().forgejoURL, "Forgejo base URL");
  f.stringVar(o, &RunOptions::forgejoToken, "forgejo-token", "", "Forgejo API token (or set FORGEJO_TOKEN)");
  f.stringVar(o, &RunOptions::forgejoTokenFile, "forgejo-token-file", "",
              "File holding the Forgejo API token, readable by its owner only (keeps the token off the "
              "command line)");
  // The override depends on order: applySlotTokens overwrites, so the file's values must be
  // applied before those of --slot-token. With "a=t1" in the file and "a=t2" as a flag, slot a
  // ends with t2.
  f.stringVar(o, &RunOptions::slotTokenFile, "slot-token-file", "",
              "File of per-slot Forgejo tokens, one name=token a line, readable by its owner only; "
              "--slot-token values override it");
  // The empty default means "not given" to matrixBotTokenOf, which then tries the environment and
  // the token file; a non-empty default would hide both.
  f.stringVar(o, &RunOptions::matrixBotToken, "matrix-bot-token", "",
              "Matrix bot access token forwarded to agents in Matrix dispatch messages (or set "
              "MATRIX_BOT_TOKEN)");
  f.stringVar(o, &RunOptions::matrixSyncToken, "matrix-sync-token", "",
              "Matrix access token for the dispatcher's embedded sync loop (or set MATRIX_SYNC_TOKEN); "
              "enables retiring the external matrix-bot");
  f.stringVar(o, &RunOptions::matrixHomeserver, "matrix-homeserver", settings().matrixHomeserver,
              "Matrix homeserver URL for the embedded sync loop");
  // RunOptions::stateFile has no initializer, so this path applies only to options that go through
  // the flags.
  f.stringVar(o, &RunOptions::stateFile, "state-file", "/tmp/tovan-dispatcher-state.json",
              "Path to persist slot/queue state across restarts (empty string disables)");
  f.stringArrayVar(o, &RunOptions::allowUsers, "allow-user",
                   "Forgejo login that may command agents with /claude even without write access to the "
                   "repo (repeatable)");
  f.boolVar(o, &RunOptions::allowAnyCommenter, "allow-any-commenter", false,
            "Accept /claude commands from every commenter, without checking repo permissions "
            "(anyone who can comment can then use the agents' tokens)");
  f.stringArrayVar(o, &RunOptions::allowMatrixSenders, "allow-matrix-sender",
                   "Matrix user (@user:server) or server (*:server) that may command agents with !claude "
                   "(repeatable; default: users on the bot account's own homeserver)");
  f.stringArrayVar(o, &RunOptions::allowFrom, "allow-from",
                   "Address or CIDR range that may also send slot reports and read /slots and /queue, besides "
                   "loopback and the slots' hosts (repeatable)");
  f.durationVar(o, &RunOptions::maxBusy, "max-busy", std::chrono::nanoseconds::zero(),
                "Stop a slot's work once it has been busy this long and tell the requester, e.g. 8h "
                "(0: never)");
  // This default and the 24 hours below repeat the initializers in RunOptions and must stay equal
  // to them.
  f.durationVar(o, &RunOptions::catchUpInterval, "catch-up-interval", std::chrono::seconds(60),
                "How often Forgejo is asked for /claude comments that no webhook brought (also at start)");
  f.durationVar(o, &RunOptions::catchUpMaxAge, "catch-up-max-age", std::chrono::hours(24),
                "A missed comment or Matrix message older than this is skipped (logged), not acted on");
  // The aliasing constructor points at the log member but shares ownership of the whole
  // RunOptions, so the log flags keep it alive. A separate shared_ptr made from &o->log would try
  // to delete a member on its own.
  cli::addLogFlags(f, std::shared_ptr<cli::LogOptions>(o, &o->log));
}

}  // namespace tovan::dispatcher
