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

// A repository taken from the origin remote, with the remote it came from.
struct RemoteRepository {
  std::string repo;       // owner/name (not yet checked)
  std::string remoteURL;  // the origin remote's URL, trimmed
  bool localPath = false;  // isLocalPathRemote(remoteURL)
};

// The repository of the origin remote, with a warning on standard error when
// the remote is a local path, naming the repository taken and where from.
Result<RemoteRepository> repoFromGitRemoteWarning();

// The parsing half, on an already fetched remote URL.
Result<std::string> repoFromRemoteURL(std::string_view remoteURL);

}  // namespace tovan
