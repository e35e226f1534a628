// Registering and deregistering a wakeup URL with the relay by hand. Only an
// issue or a branch can be registered this way; wildcards are the business
// of the long-running listeners.
#include "agent/relay_commands.h"


#include <fmt/format.h>

#include "core/console.h"
#include "identity/fleet_secret.h"
#include "identity/relay.h"
#include "identity/service_repository.h"

namespace tovan::agent {

Error runRelayCommand(RelayAction action, const RelayOptions& given, std::ostream& out) {
  const bool reg = action == RelayAction::Register;
  if (given.issue == 0 && given.branch.empty()) return Error::usage("one of --issue or --branch is required");
  if (auto err = checkRelayFlag(given.relay)) return err;
  auto repo = serviceRepository(given.repo);
  if (!repo) return repo.error();
  RelayOptions o = given;
  o.repo = repo->repo;
  if (o.url.empty()) return Error::usage(reg ? "--url is required for register" : "--url is required for deregister");
  auto fleetSecret = loadFleetSecret();
  if (!fleetSecret) return fleetSecret.error();
  if (auto err = relayCall(reg ? "POST" : "DELETE", o.registerURL(), o.repo, o.issue, o.branch, o.url,
                           kRelayCallTimeout, *fleetSecret)) {
    return Error::wrap(reg ? "registering" : "deregistering", err);
  }
  out << fmt::format("{}: relay={} repo={} url={}\n", reg ? "registered" : "deregistered", o.relay, o.repo, o.url);
  return {};
}

void registerRelayCommands(cli::Command& agent) {
  struct Verb {
    RelayAction action;
    const char* use;
    const char* shortHelp;
  };
  for (const Verb& v : {Verb{RelayAction::Register, "register", "Register a wakeup URL with the relay (one-shot)"},
                        Verb{RelayAction::Deregister, "deregister", "Deregister a wakeup URL from the relay (one-shot)"}}) {
    agent.addLazily({.use = v.use, .shortHelp = v.shortHelp}, [action = v.action](cli::Command& cmd) {
      auto o = std::make_shared<RelayOptions>();
      addRelayFlags(cmd.flags(), o);
      cmd.setRun([o, action](cli::Command&, const cli::Args&) { return runRelayCommand(action, *o, standardOutput()); });
    });
  }
}

}  // namespace tovan::agent
