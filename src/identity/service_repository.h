// The repository that `agent wakeup`, `agent register`, `agent deregister`
// and `dispatcher run` serve when --repo is not given: the TOVAN_REPO
// setting, else the one the worktree's origin remote names (as the one-shot
// Forgejo commands infer it), else the built-in default.
#pragma once

#include <string>

#include "core/result.h"

namespace tovan {

inline constexpr const char* kDefaultRepository = "ozrick/tovan";

struct RepositoryChoice {
  std::string repo;  // owner/name, checked
  std::string from;  // where it came from, for the start-up line: "--repo", "TOVAN_REPO",
                     // "git remote origin <url>", "the built-in default"
};

// `flagValue` is --repo ("" when not given). An inferred name that is no
// owner/name fails, naming the remote and what to give instead.
Result<RepositoryChoice> serviceRepository(const std::string& flagValue);

}  // namespace tovan
