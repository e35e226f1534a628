// Settling the repository and naming it when Forgejo does not know it (see
// repository_target.h).
#include "forgejo/repository_target.h"

#include <fmt/format.h>

#include "core/quote.h"
#include "core/settings.h"
#include "forgejo/rest.h"
#include "identity/git_remote.h"
#include "identity/repository_name.h"

namespace tovan::forgejo {

namespace {

// The only status that namingUnknownRepository reacts to; every other one passes through it
// unchanged.
constexpr int kNotFound = 404;

// A --repo value that equals the setting and was not typed came from it.
std::string chosenSource(RepoValue how) {
  if (how == RepoValue::Flag) return "given by --repo";
  if (how == RepoValue::Argument) return "given as the argument";
  return "from TOVAN_REPO";
}

}  // namespace

// A non-empty value is checked and used, wherever it came from. An empty one leads to the git
// remote whatever `how` says, so `--repo ""` infers as well.
Result<RepositoryTarget> settleRepositoryTarget(const std::string& value, RepoValue how) {
  if (!value.empty()) {
    if (auto err = checkRepository(value)) return err;
    return RepositoryTarget{value, chosenSource(how), true};
  }
  auto inferred = repoFromGitRemoteWarning();
  if (!inferred) return Error::wrap("--repo not set and could not infer from git remote", inferred.error());
  // The inferred name is cut from a remote URL, so it has to pass the same check as a typed one.
  if (auto err = checkRepository(inferred->repo)) return err;
  return RepositoryTarget{inferred->repo,
                          "inferred from the origin remote " + inferred->remoteURL +
                              (inferred->localPath ? ", a local path" : ""),
                          false};
}

Result<RepositoryTarget> fixedRepositoryTarget(const std::string& value, bool flagGiven) {
  if (auto err = checkRepository(value)) return err;
  if (flagGiven) return RepositoryTarget{value, chosenSource(RepoValue::Flag), true};
  // `value` alone cannot tell a setting from the built-in name, since both arrive as the flag's
  // default; a non-empty setting decides.
  if (!settings().repo.empty()) return RepositoryTarget{value, chosenSource(RepoValue::Default), true};
  return RepositoryTarget{value, "the built-in default", false};
}

Error namingUnknownRepository(Error err, const RepositoryTarget& target, std::string_view baseURL,
                              const std::string& token) {
  if (refusalStatus(err) != kNotFound) return err;
  auto repository = forgejoGetResponse(baseURL, "repos/" + target.repo, token);
  // Only a second 404 shows that the repository itself is missing. If it is found, something
  // inside it was missing; a transport failure has status 0 and proves nothing. Both cases keep
  // the original error.
  if (repository || refusalStatus(repository.error()) != kNotFound) return err;
  // Forgejo answers 404 for a private repository the token may not see, too.
  const char* fix = target.chosen ? "check the name, and that this token may see the repository"
                                  : "give --repo owner/name or set TOVAN_REPO";
  // Wrapping `err` keeps its 404 readable through refusalStatus for the callers above.
  return Error::wrapAs(fmt::format("Forgejo has no repository {} ({}): {}", quote(target.repo), target.source, fix),
                       err);
}

}  // namespace tovan::forgejo
