// Which comments reach the agent. A comment is text in the agent's prompt,
// so an "issue_comment" notification passes only when its author may write
// to the repository, as Forgejo answers with the slot's token, or is one of
// the program's own accounts; every other notification passes untouched.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "core/http_client.h"
#include "identity/forge_permission.h"

namespace tovan::agent {

struct CommenterPolicy {
  std::string forgejoURL;           // base URL of the Forgejo the comments come from
  std::string token;                // the slot's token; empty: nobody can be checked
  std::set<std::string> ownLogins;  // the program's accounts (compared without case)
  bool allowAnyCommenter = false;   // every comment passes, as before the check
  std::chrono::milliseconds cacheFor{std::chrono::minutes(5)};
};

class CommenterFilter {
 public:
  using Log = std::function<void(const std::string& line)>;

  CommenterFilter(CommenterPolicy policy, std::shared_ptr<const HttpClient> client, Log log);

  // Whether the notification (a raw "/wakeup" body) may reach the agent. A
  // dropped comment is logged once, naming user, repository and issue.
  bool admits(std::string_view body);

  // The start-up line to say, or "" when commenters are checked as asked.
  std::string startNotice() const;

 private:
  // Empty when `user` may write to `repo`; otherwise why not.
  std::string refusal(const std::string& repo, const std::string& user);

  const CommenterPolicy policy_;  // ownLogins stored lowered
  const Log log_;
  ForgePermissionCache permissions_;
};

}  // namespace tovan::agent
