// The relay flags of the agent commands.
#include "agent/relay_flags.h"

#include "core/settings.h"

namespace tovan::agent {

// Binds the six relay flags to the fields of one shared RelayOptions, so that the commands using
// them agree on names and defaults. The values are only stored here; whether they name something
// to watch is for the command to decide.
void addRelayFlags(cli::FlagSet& f, const std::shared_ptr<RelayOptions>& o) {
  // The default is read from settings() when the flag is added, not when the command runs.
  f.stringVar(o, &RelayOptions::relay, "relay", settings().relayURL, "Relay base URL");
  f.stringVar(o, &RelayOptions::repo, "repo", "",
              "repo in owner/name form (default: $TOVAN_REPO, else the git remote origin, else ozrick/tovan)");
  // 0 stands for no issue: runWakeup asks for a watch when this is 0, the branch is empty and
  // --all is unset.
  f.intVar(o, &RelayOptions::issue, "issue", 0, "issue or PR number to watch (mutually exclusive with --branch/--all)");
  f.stringVar(o, &RelayOptions::branch, "branch", "", "branch to watch for CI events (mutually exclusive with --issue/--all)");
  f.boolVar(o, &RelayOptions::all, "all", false, "wildcard: receive all repo events regardless of branch or issue");
  f.stringVar(o, &RelayOptions::url, "url", "", "wakeup URL the relay should POST to (default: auto-detected LAN IP)");
}

}  // namespace tovan::agent
