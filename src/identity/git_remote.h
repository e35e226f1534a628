// Repository inference from the working copy's origin remote.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace tovan {

// "owner/name" from `git remote get-url origin` in the working directory.
// Errors: "git remote get-url origin: <cause>",
//         "cannot parse repo from remote URL \"...\"".
Result<std::string> repoFromGitRemote();

// The origin remote's URL, trimmed. Error: "git remote get-url origin: <cause>".
Result<std::string> originRemoteURL();

// The parsing half, on an already fetched remote URL.
Result<std::string> repoFromRemoteURL(std::string_view remoteURL);

}  // namespace tovan
