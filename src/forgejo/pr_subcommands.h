// The pieces the `pr` subcommands share: the group's persistent --host and
// --repo, and the repository-and-token step every subcommand takes.
#pragma once

#include <memory>
#include <string>

#include "cli/command.h"
#include "core/result.h"
#include "forgejo/repository_target.h"

namespace tovan::forgejo {

// Values of the group's persistent flags, read by every subcommand.
struct PRGroupOptions {
  std::string host;
  std::string repo;
};

// Where a pr request goes and with which identity.
struct PRContext {
  std::string baseURL;          // "https://" + host
  RepositoryTarget repository;  // owner/name and where it came from
  std::string token;            // the slot-aware Forgejo token

  const std::string& repo() const { return repository.repo; }
  // A failed request's error, naming the repository when Forgejo has none by that name.
  Error unknownRepositoryOr(Error err) const {
    return namingUnknownRepository(std::move(err), repository, baseURL, token);
  }
};

// Settles the repository (flag, else TOVAN_REPO, else origin remote; `cmd`
// tells whether --repo was given), then resolves the slot-aware token for the
// host; either error is returned as it stands.
Result<PRContext> prContext(const PRGroupOptions& group, const cli::Command& cmd);

void addPRCreate(cli::Command& pr, std::shared_ptr<const PRGroupOptions> group);
void addPRList(cli::Command& pr, std::shared_ptr<const PRGroupOptions> group);
void addPRView(cli::Command& pr, std::shared_ptr<const PRGroupOptions> group);
void addPRMerge(cli::Command& pr, std::shared_ptr<const PRGroupOptions> group);

}  // namespace tovan::forgejo
