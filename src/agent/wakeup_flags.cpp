// The flags of `agent wakeup` (see wakeup_flags.h).
#include "agent/wakeup_flags.h"

#include "core/settings.h"

namespace tovan::agent {

// Binds the listener's command line to one shared WakeupOptions, then records what the user really
// typed. addWakeupFlags must run before parsing, since parsing fills the fields bound here.
// givenWakeupOptions belongs after it, because it asks the command which flags changed. Its result
// is a separate copy, so the shared object the flags write to keeps its three "given" marks
// untouched.
void addWakeupFlags(cli::FlagSet& f, const std::shared_ptr<WakeupOptions>& o) {
  // This pointer aims at the relay member but shares ownership of the whole WakeupOptions, so the
  // relay flags cannot outlive the memory they write to.
  addRelayFlags(f, std::shared_ptr<RelayOptions>(o, &o->relay));
  f.intVar(o, &WakeupOptions::port, "port", 19999,
           "local port for the wakeup listener, 0 for any free one (default: 19998+N in a tovan-slot-N worktree, "
           "else 19999)");
  f.hideDefault("port");  // the help says both defaults
  f.stringVar(o, &WakeupOptions::slot, "slot", "", "slot name (default: auto-detected from worktree path)");
  f.stringVar(o, &WakeupOptions::logFile, "log-file", "",
              "path to write WAKEUP output (default: /tmp/wakeup-<slot>.log when slot is known)");
  f.stringVar(o, &WakeupOptions::dispatcherURL, "dispatcher-url", "http://127.0.0.1:18081",
              "dispatcher base URL, whose host may send dispatches, stops and broadcasts (nothing is sent to it)");
  f.stringVar(o, &WakeupOptions::events, "events", "",
              "comma-separated event types to emit as WAKEUP lines (default: all); e.g. dispatch,action_run");
  f.stringVar(o, &WakeupOptions::workflows, "workflows", "",
              "comma-separated workflow filenames to emit for action_run events (default: all); e.g. ci.yml");
  f.stringArrayVar(o, &WakeupOptions::allowSenders, "allow-sender",
                   "Matrix MXID allowed to trigger this agent (repeatable; default: only senders on the slot "
                   "account's own homeserver)");
  f.stringArrayVar(o, &WakeupOptions::allowFrom, "allow-from",
                   "address or CIDR range that may also deliver to /wakeup, besides loopback and the relay's and "
                   "dispatcher's hosts (repeatable)");
  // The default is read from the settings when the flags are added, so settings must be usable by
  // then.
  f.stringVar(o, &WakeupOptions::forgejoURL, "forgejo-url", settings().forgejoURL,
              "Forgejo base URL, asked whether a commenter may write to the repository");
  f.boolVar(o, &WakeupOptions::allowAnyCommenter, "allow-any-commenter", false,
            "pass comments by every user, without checking their permission on the repository (a private "
            "repository whose readers are trusted)");
  cli::addLogFlags(f, std::shared_ptr<cli::LogOptions>(o, &o->log));
}

WakeupOptions givenWakeupOptions(cli::Command& cmd, const WakeupOptions& parsed) {
  WakeupOptions options = parsed;
  options.slotGiven = cmd.changed("slot");
  // The value alone cannot tell: `--port 19999` and no --port both leave port at 19999, and only
  // this mark separates them.
  options.portGiven = cmd.changed("port");
  options.logFileGiven = cmd.changed("log-file");
  return options;
}

}  // namespace tovan::agent
