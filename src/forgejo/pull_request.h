// The pull-request record as the pr commands read it from the server.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace tovan::forgejo {

struct PullRequest {
  int64_t number = 0;     // "number"
  std::string title;      // "title"
  std::string state;      // "state"
  std::string body;       // "body"
  std::string htmlURL;    // "html_url"
  std::string userLogin;  // "user"."login"
  std::string headRef;    // "head"."ref"
  std::string baseRef;    // "base"."ref"
};

// Unknown keys ignored; a missing key or null leaves the field empty; a value
// of the wrong type fails.
Result<PullRequest> decodePullRequest(std::string_view json);
// A JSON array of pull requests (null reads as none).
Result<std::vector<PullRequest>> decodePullRequests(std::string_view json);

}  // namespace tovan::forgejo
