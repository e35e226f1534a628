// The relay flags shared by `agent wakeup`, `agent register` and
// `agent deregister`: where the relay is and what to watch.
#pragma once

#include <memory>
#include <string>

#include "cli/command.h"

namespace tovan::agent {

struct RelayOptions {
  std::string relay;   // relay base URL
  std::string repo;    // owner/name
  int issue = 0;       // watch one issue or pull request
  std::string branch;  // watch CI events of one branch
  bool all = false;    // wildcard; only satisfies the listener's watch check
  std::string url;     // where the relay POSTs; empty: the listener detects it

  std::string registerURL() const { return relay + "/register"; }
};

// Adds the six flags, in their order, bound to `options`.
void addRelayFlags(cli::FlagSet& flags, const std::shared_ptr<RelayOptions>& options);

}  // namespace tovan::agent
