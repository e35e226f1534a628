// `relay run`: the webhook relay between Forgejo and the fleet's listeners.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"

namespace tovan::relay {

struct RunOptions {
  int port = 8080;
  std::string stateFile;          // registrations; empty: kept in memory only
  std::string webhookSecretFile;  // read when TOVAN_WEBHOOK_SECRET is unset
  bool openRegistration = false;  // accept unsigned registrations
  std::vector<std::string> allowFrom;  // addresses or ranges that may also read /metrics
};

Error runRelay(const RunOptions& options);

}  // namespace tovan::relay
