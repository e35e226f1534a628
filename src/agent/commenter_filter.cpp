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

// Decides whether a notification may pass: admits() reads the comment's keys from the JSON body
// and asks refusal() for a reason, an empty one meaning admitted. Bodies that are not
// issue_comment objects pass unchecked. Unless every commenter is allowed, a comment needs an own
// login or write permission as its author. Own logins are lowered once at construction and the
// commenter's name at each check, so ASCII case does not matter.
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
  // A key that is missing or of the wrong type keeps its default, so the body still counts as a
  // comment; an empty user is then refused.
  CommentKeys keys;
  if (auto it = doc->find("repo"); it != doc->end() && it->is_string()) keys.repo = it->get<std::string>();
  if (auto it = doc->find("user"); it != doc->end() && it->is_string()) keys.user = it->get<std::string>();
  if (auto it = doc->find("issue"); it != doc->end() && it->is_number_integer()) keys.issue = it->get<long long>();
  return keys;
}

}  // namespace

// permissions_ reads policy_, as the parameter has been moved from by then, so policy_ must stay
// declared before it in the class.
CommenterFilter::CommenterFilter(CommenterPolicy policy, std::shared_ptr<const HttpClient> client, Log log)
    : policy_(withLoweredLogins(std::move(policy))),
      log_(std::move(log)),
      permissions_(policy_.forgejoURL, policy_.token, std::move(client), policy_.cacheFor) {}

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
  // Comes before the token check, so own logins are admitted even when no token is set.
  if (policy_.ownLogins.count(login) != 0) return "";
  if (policy_.token.empty()) return "no Forgejo token to check the commenter's permission with";
  // Both names are checked before the look-up, so malformed ones are never asked about.
  if (!isValidRepository(repo)) return "malformed repository " + quote(repo);
  if (!isValidForgeName(user)) return "malformed user name " + quote(user);

  auto answer = permissions_.lookup(repo, user);
  // A failed look-up refuses the comment, with the error as the reason.
  if (!answer) return answer.error().message();
  switch (answer->kind) {
    case ForgePermission::Kind::Writer:
      return "";
    case ForgePermission::Kind::LesserPermission:
      return fmt::format("{} permission only", answer->permission.empty() ? "no" : quote(answer->permission));
    case ForgePermission::Kind::NotCollaborator:
      break;
  }
  return fmt::format("no write permission (Forgejo returned HTTP {})", answer->status);
}

}  // namespace tovan::agent
