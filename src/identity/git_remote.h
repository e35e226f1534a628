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

// Whether a remote is a local path (a clone of a clone: "/home/u/tovan",
// "../tovan", "file:///srv/tovan"), whose last two parts are taken for
// owner/name but need not be the Forgejo repository's.
bool isLocalPathRemote(std::string_view remoteURL);

// "owner/name" from the origin remote, with a warning on standard error when
// the remote is a local path, naming the repository taken and where from.
Result<std::string> repoFromGitRemoteWarning();

// The parsing half, on an already fetched remote URL.
Result<std::string> repoFromRemoteURL(std::string_view remoteURL);

}  // namespace tovan
