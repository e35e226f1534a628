// Asking Forgejo for a user's permission and keeping the answer a while.
#include "identity/forge_permission.h"

#include <fmt/format.h>

#include "core/json.h"
#include "core/text.h"

namespace tovan {

namespace {

// Expired entries are not removed one by one, only overwritten when the same key is asked again,
// so this bound is what keeps the map from growing with each new login.
constexpr size_t kMaxKeptAnswers = 10000;

Error forgejoRefusal(const HttpResponse& response) {
  return Error::make(fmt::format("Forgejo returned HTTP {}: {}", response.status, trimSpace(response.body)));
}

}  // namespace

ForgePermissionCache::ForgePermissionCache(std::string baseURL, std::string token,
                                           std::shared_ptr<const HttpClient> client,
                                           std::chrono::milliseconds cacheFor)
    : baseURL_(std::move(baseURL)), token_(std::move(token)), client_(std::move(client)), cacheFor_(cacheFor) {}

Result<ForgePermission> ForgePermissionCache::lookup(const std::string& repo, const std::string& user) {
  // The login is lowered so that "Alice" and "alice" share one entry, while the repository is kept
  // as spelled.
  const std::string key = repo + "\n" + lowerASCII(user);
  // Taken before the request, so the time Forgejo needs to answer counts against the entry's
  // lifetime. The steady clock keeps expiry independent of changes to the system time.
  const auto now = std::chrono::steady_clock::now();
  {
    // The lock is released before the request goes out, so a slow answer does not hold up other
    // lookups. Two threads that miss on the same key both ask, and the later store wins.
    std::lock_guard lock(mu_);
    if (auto it = cache_.find(key); it != cache_.end() && it->second.expires > now) return it->second.answer;
  }
  HttpRequest request;
  request.url = fmt::format("{}/api/v1/repos/{}/collaborators/{}/permission", baseURL_, repo, user);
  request.headers = {{"Authorization", "token " + token_}, {"Accept", "application/json"}};
  auto response = client_->send(request);
  if (!response) return Error::wrap("checking permission", response.error());

  ForgePermission answer;
  if (response->status == 200) {
    auto doc = parseJson(response->body);
    if (!doc) return Error::wrap("checking permission: parsing response", doc.error());
    // Null has its own test: with no field to read it would otherwise pass as an empty permission
    // and be kept as LesserPermission.
    if (auto err = requireObject(*doc, "permission"); err || doc->is_null()) {
      return Error::wrap("checking permission: parsing response", err ? err : Error::make("empty answer"));
    }
    if (auto err = readField(*doc, "permission", answer.permission)) {
      return Error::wrap("checking permission: parsing response", err);
    }
    const std::string& p = answer.permission;
    // A missing or unknown permission name falls to LesserPermission. ForgePermission starts out
    // as Writer, so each path that returns an answer has to set kind itself.
    answer.kind = p == "write" || p == "admin" || p == "owner" ? ForgePermission::Kind::Writer
                                                               : ForgePermission::Kind::LesserPermission;
  } else if (response->status == 403 || response->status == 404) {
    // This answer is kept like a 200, so someone just added as a collaborator may still be refused
    // until the entry expires.
    answer.kind = ForgePermission::Kind::NotCollaborator;
    answer.status = response->status;
    answer.answer = std::string(trimSpace(response->body));
  } else {
    return Error::wrap("checking permission", forgejoRefusal(*response));
  }

  std::lock_guard lock(mu_);
  if (cache_.size() >= kMaxKeptAnswers) cache_.clear();
  cache_[key] = Kept{answer, now + cacheFor_};
  return answer;
}

}  // namespace tovan
