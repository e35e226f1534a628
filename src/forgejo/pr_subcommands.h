// The pieces the `pr` subcommands share: the group's persistent --host and
// --repo, and the repository-and-token step every subcommand takes.
#pragma once

#include <memory>
#include <string>

#include "cli/command.h"
#include "core/result.h"

namespace tovan::forgejo {

// Values of the group's persistent flags, read by every subcommand.
struct PRGroupOptions {
  std::string host;
  std::string repo;
};

// Where a pr request goes and with which identity.
struct PRContext {
  std::string baseURL;  // "https://" + host
  std::string repo;     // owner/name
  std::string token;    // the slot-aware Forgejo token
};

// Settles the repository (flag, else origin remote), then resolves the
// slot-aware token for the host; either error is returned as it stands.
Result<PRContext> prContext(const PRGroupOptions& group);

void addPRCreate(cli::Command& pr, std::shared_ptr<const PRGroupOptions> group);
void addPRList(cli::Command& pr, std::shared_ptr<const PRGroupOptions> group);
void addPRView(cli::Command& pr, std::shared_ptr<const PRGroupOptions> group);
void addPRMerge(cli::Command& pr, std::shared_ptr<const PRGroupOptions> group);

}  // namespace tovan::forgejo
