// Which repository a service registers for (see service_repository.h).
#include "identity/service_repository.h"

#include "core/quote.h"
#include "core/settings.h"
#include "identity/git_remote.h"
#include "identity/repository_name.h"

namespace tovan {

Result<RepositoryChoice> serviceRepository(const std::string& flagValue) {
  if (!flagValue.empty()) {
    if (auto err = checkRepository(flagValue)) return err;
    return RepositoryChoice{flagValue, "--repo"};
  }
  if (!settings().repo.empty()) {
    if (auto err = checkRepository(settings().repo)) return Error::wrap("TOVAN_REPO", err);
    return RepositoryChoice{settings().repo, "TOVAN_REPO"};
  }
  // Outside a git working copy (or without an origin) the built-in default
  // stands, as it always did.
  auto url = originRemoteURL();
  if (!url) return RepositoryChoice{kDefaultRepository, "the built-in default"};
  auto inferred = repoFromRemoteURL(*url);
  if (!inferred || !isValidRepository(*inferred)) {
    return Error::make("cannot take the repository from git remote origin " + quote(*url) +
                       (inferred ? " (it gives " + quote(*inferred) + ")" : "") +
                       ": give --repo owner/name or set TOVAN_REPO");
  }
  return RepositoryChoice{*inferred, "git remote origin " + *url +
                                         (isLocalPathRemote(*url) ? ", a local path: its last two parts" : "")};
}

}  // namespace tovan
