// A user's permission on a repository, as Forgejo answers it
// (GET /api/v1/repos/{repo}/collaborators/{user}/permission), kept for a few
// minutes so that a busy issue does not ask on every comment. The dispatcher
// asks it before a comment may command the agents, a slot's listener before a
// comment may reach its agent; each words its own refusal.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/http_client.h"
#include "core/result.h"

namespace tovan {

struct ForgePermission {
  enum class Kind {
    Writer,           // "write", "admin" or "owner"
    LesserPermission, // any other permission ("read", "none", or none named)
    NotCollaborator,  // 403 or 404: Forgejo's definite answer for strangers
  };
  Kind kind = Kind::Writer;
  std::string permission;  // as Forgejo named it (LesserPermission; may be empty)
  int status = 0;          // NotCollaborator: Forgejo's status
  std::string answer;      // NotCollaborator: Forgejo's answer text, white space trimmed
};

class ForgePermissionCache {
 public:
  static constexpr std::chrono::minutes kDefaultCacheFor{5};

  ForgePermissionCache(std::string baseURL, std::string token, std::shared_ptr<const HttpClient> client,
                       std::chrono::milliseconds cacheFor = kDefaultCacheFor);

  // Forgejo's answer for `user` on `repo` (both already checked for their
  // shape), from the cache while it is fresh. No answer, a status other than
  // 200, 403 or 404, or an answer that does not read is an error that is not
  // kept ("checking permission: ..."); its text names no token.
  Result<ForgePermission> lookup(const std::string& repo, const std::string& user);

 private:
  const std::string baseURL_;
  const std::string token_;
  const std::shared_ptr<const HttpClient> client_;
  const std::chrono::milliseconds cacheFor_;

  struct Kept {
    ForgePermission answer;
    std::chrono::steady_clock::time_point expires;
  };
  std::mutex mu_;
  std::map<std::string, Kept> cache_;  // "repo\nlowered login"
};

}  // namespace tovan
