// `relay run`: the webhook relay between Forgejo and the fleet's listeners.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "cli/service_flags.h"
#include "core/error.h"

namespace tovan::relay {

struct RunOptions {
  cli::LogOptions log;  // --log-level, --log-format
  int port = 8080;
  std::string stateFile;          // registrations; empty: kept in memory only
  std::string webhookSecretFile;  // read when TOVAN_WEBHOOK_SECRET is unset
  bool openRegistration = false;  // accept unsigned registrations
  std::string forgejoURL;         // catch-up: where to list comments
  std::string forgejoTokenFile;   // catch-up: a read token (none: no catch-up)
  std::chrono::nanoseconds catchUpInterval{std::chrono::minutes(1)};
  std::vector<std::string> allowFrom;  // addresses or ranges that may also read /metrics
};

Error runRelay(const RunOptions& options);

}  // namespace tovan::relay
