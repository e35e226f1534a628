// Commenter check of the wakeup listener (see commenter_filter.h): Forgejo's
// permission answer per repository and user, kept for a few minutes so a busy
// issue does not ask on every comment. A failed look-up is not kept.
#include "agent/commenter_filter.h"

#include <fmt/format.h>

#include "core/json.h"
#include "core/quote.h"
#include "identity/repository_name.h"

namespace tovan::agent {

namespace {

constexpr size_t kMaxCachedAnswers = 10000;

std::string lowered(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

CommenterPolicy withLoweredLogins(CommenterPolicy policy) {
  std::set<std::string> logins;
  for (const auto& login : policy.ownLogins) {
    if (!login.empty()) logins.insert(lowered(login));
  }
  policy.ownLogins = std::move(logins);
  return policy;
}

struct CommentKeys {
  std::string repo;
  std::string user;
  long long issue = 0;
};

// The keys of an "issue_comment" notification; nullopt for every other body.
// A body that cannot be read as an object is no comment for this check.
std::optional<CommentKeys> commentKeys(std::string_view body) {
  auto doc = parseJson(body);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto event = doc->find("event");
  if (event == doc->end() || !event->is_string() || event->get<std::string>() != "issue_comment") {
    return std::nullopt;
  }
  CommentKeys keys;
  if (auto it = doc->find("repo"); it != doc->end() && it->is_string()) keys.repo = it->get<std::string>();
  if (auto it = doc->find("user"); it != doc->end() && it->is_string()) keys.user = it->get<std::string>();
  if (auto it = doc->find("issue"); it != doc->end() && it->is_number_integer()) keys.issue = it->get<long long>();
  return keys;
}

}  // namespace

CommenterFilter::CommenterFilter(CommenterPolicy policy, std::shared_ptr<const HttpClient> client, Log log)
    : policy_(withLoweredLogins(std::move(policy))), client_(std::move(client)), log_(std::move(log)) {}

std::string CommenterFilter::startNotice() const {
  if (policy_.allowAnyCommenter || !policy_.token.empty()) return "";
  return "warning: no Forgejo token for this slot, so commenters cannot be checked: every issue_comment is "
         "dropped (run 'tovan forgejo provision --save' for the slot, or pass --allow-any-commenter)";
}

bool CommenterFilter::admits(std::string_view body) {
  if (policy_.allowAnyCommenter) return true;
  auto keys = commentKeys(body);
  if (!keys) return true;
  const std::string why = refusal(keys->repo, keys->user);
  if (why.empty()) return true;
  if (log_) {
    log_(fmt::format("dropped issue_comment by {} on {}#{}: {}", quote(keys->user), keys->repo, keys->issue, why));
  }
  return false;
}

std::string CommenterFilter::refusal(const std::string& repo, const std::string& user) {
  if (user.empty()) return "the comment names no author";
  const std::string login = lowered(user);
  if (policy_.ownLogins.count(login) != 0) return "";
  if (policy_.token.empty()) return "no Forgejo token to check the commenter's permission with";
  if (!isValidRepository(repo)) return "malformed repository " + quote(repo);
  if (!isValidForgeName(user)) return "malformed user name " + quote(user);

  const std::string key = repo + "\n" + login;
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(cacheMu_);
    if (auto it = cache_.find(key); it != cache_.end() && it->second.expires > now) return it->second.refusal;
  }
  HttpRequest request;
  request.url = fmt::format("{}/api/v1/repos/{}/collaborators/{}/permission", policy_.forgejoURL, repo, user);
  request.headers = {{"Authorization", "token " + policy_.token}, {"Accept", "application/json"}};
  auto response = client_->send(request);
  if (!response) return "checking permission: " + response.error().message();

  std::string answer;
  if (response->status == 200) {
    auto doc = parseJson(response->body);
    std::string permission;
    bool read = false;
    if (doc && doc->is_object()) {
      if (auto field = doc->find("permission"); field != doc->end() && field->is_string()) {
        permission = field->get<std::string>();
        read = true;
      }
    }
    if (!read) return "checking permission: parsing response: no permission in answer";
    if (permission != "write" && permission != "admin" && permission != "owner") {
      answer = fmt::format("{} permission only", permission.empty() ? "no" : quote(permission));
    }
  } else if (response->status == 403 || response->status == 404) {
    answer = fmt::format("no write permission (Forgejo returned HTTP {})", response->status);
  } else {
    return fmt::format("checking permission: Forgejo returned HTTP {}", response->status);
  }
  std::lock_guard lock(cacheMu_);
  if (cache_.size() >= kMaxCachedAnswers) cache_.clear();
  cache_[key] = Answer{answer, now + policy_.cacheFor};
  return answer;
}

}  // namespace tovan::agent
