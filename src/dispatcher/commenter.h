// Posting comments on Forgejo issues and pull requests: the acknowledgements
// the dispatcher writes, under its own identity or a slot's.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/error.h"
#include "core/http_client.h"
#include "core/result.h"
#include "core/time.h"

namespace tovan::dispatcher {

class ForgejoCommenter {
 public:
  virtual ~ForgejoCommenter() = default;
  // Posts `body` as a comment on issue or pull request `number` of `repo`.
  virtual Error PostComment(const std::string& repo, int64_t number, const std::string& body) = 0;
  // Whether a comment written or edited at or after `since` on that issue
  // holds `text` (an acknowledgement's marker). A commenter that cannot look
  // answers false, so the acknowledgement is posted.
  virtual Result<bool> HasComment(const std::string& repo, int64_t number, const std::string& text, Time since) {
    (void)repo, (void)number, (void)text, (void)since;
    return false;
  }
};

// The Forgejo REST implementation. The client is shared by the default
// commenter and every slot's commenter (10-second time-out).
class HTTPCommenter : public ForgejoCommenter {
 public:
  HTTPCommenter(std::string baseURL, std::string token, std::shared_ptr<const HttpClient> client)
      : BaseURL(std::move(baseURL)), Token(std::move(token)), Client(std::move(client)) {}

  // POST {BaseURL}/api/v1/repos/{repo}/issues/{number}/comments with
  // {"body": body}. Status < 300 is success; otherwise
  // "Forgejo returned HTTP <status>: <trimmed body>".
  Error PostComment(const std::string& repo, int64_t number, const std::string& body) override;
  // GET {BaseURL}/api/v1/repos/{repo}/issues/{number}/comments?since=...
  Result<bool> HasComment(const std::string& repo, int64_t number, const std::string& text, Time since) override;

  const std::string BaseURL;
  const std::string Token;
  const std::shared_ptr<const HttpClient> Client;
};

inline constexpr std::chrono::seconds kCommentTimeout{10};

}  // namespace tovan::dispatcher
