// The repository migration call that creates a pull mirror on Forgejo.
#pragma once

#include <chrono>
#include <string>

#include "core/result.h"

namespace tovan::forgejo {

struct MirrorRequest {
  std::string baseURL;    // "https://" + host; trailing "/" removed
  std::string token;
  std::string remoteURL;  // sent as "clone_addr" exactly as given
  std::string repoName;
  std::string owner;
  bool mirror = true;
  std::string interval;   // passed through unchecked ("8h0m0s", "30m")
  bool makePrivate = false;
};

struct MigrateRepoResponse {
  std::string htmlURL;  // "html_url"
};

// Limit of the whole exchange: 30 s (tests shorten it with TOVAN_TEST_MIRROR_TIMEOUT).
std::chrono::milliseconds mirrorTimeout();

// The last "/" piece of the URL after one trailing ".git" is removed
// ("https://host/a/project.git" -> "project"; a URL ending in "/" gives "").
std::string mirrorNameFromURL(const std::string& url);

// POST base/api/v1/repos/migrate. Errors: the transport error unchanged,
// "repository already exists on Forgejo" (409), "Forgejo returned HTTP
// <code>: <trimmed body>" (other statuses of 300 and above),
// "parsing response: <cause>".
Result<MigrateRepoResponse> forgejoMirrorRepo(const MirrorRequest& request);

}  // namespace tovan::forgejo
