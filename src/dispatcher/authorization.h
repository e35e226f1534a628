// Who may command the agents. A "/claude" request or stop in a comment is
// acted on only when its author may write to the event's repository, as
// Forgejo reports it, or was named by the operator. Comments by the
// program's own accounts (the dispatcher's and the slots') never command, so
// an acknowledgement that quotes an intent cannot set the agents to work.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "core/error.h"
#include "core/http_client.h"
#include "core/result.h"
#include "dispatcher/own_logins.h"
#include "identity/forge_permission.h"

namespace tovan::dispatcher {

class CommandAuthorizer {
 public:
  virtual ~CommandAuthorizer() = default;
  // No error: `user` may command agents on `repo`. Otherwise the reason of
  // the refusal (it names no token).
  virtual Error authorize(const std::string& repo, const std::string& user) = 0;
};

struct CommanderPolicy {
  std::set<std::string> ownLogins;     // the program's accounts; compared without case
  // The program's accounts as learnt from Forgejo (may be absent). While
  // any of them is still unknown, every comment command is refused.
  std::shared_ptr<const OwnLogins> learntLogins;
  std::set<std::string> allowedUsers;  // further logins the operator trusts
  bool acceptEveryone = false;         // every other commenter commands
};

// Asks Forgejo for the commenter's permission on the repository
// (GET /api/v1/repos/{repo}/collaborators/{user}/permission) and accepts
// "write", "admin" and "owner". Answers are kept for `cacheFor`; when Forgejo
// cannot answer, the command is refused and nothing is kept.
class ForgejoPermissionAuthorizer : public CommandAuthorizer {
 public:
  static constexpr std::chrono::minutes kDefaultCacheFor = ForgePermissionCache::kDefaultCacheFor;

  ForgejoPermissionAuthorizer(std::string baseURL, std::string token,
                              std::shared_ptr<const HttpClient> client, CommanderPolicy policy,
                              std::chrono::milliseconds cacheFor = kDefaultCacheFor);

  Error authorize(const std::string& repo, const std::string& user) override;

 private:
  const CommanderPolicy policy_;  // logins stored lowered
  ForgePermissionCache permissions_;
};

// The login of the account that owns `token` (GET /api/v1/user).
Result<std::string> lookupForgejoLogin(const std::string& baseURL, const std::string& token,
                                       const HttpClient& client);

}  // namespace tovan::dispatcher
