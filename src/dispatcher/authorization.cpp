// Commenter authorisation against Forgejo's permission endpoint, with a
// small time-limited cache so a busy issue does not ask on every comment.
#include "dispatcher/authorization.h"

#include <fmt/format.h>

#include "core/json.h"
#include "core/quote.h"
#include "dispatcher/forge_names.h"
#include "dispatcher/trim_space.h"

namespace tovan::dispatcher {

namespace {

// Empty logins are dropped, so an unset one never becomes an entry. Lookups must lower their side
// as well, as authorize does.
std::set<std::string> lowered(const std::set<std::string>& logins) {
  std::set<std::string> out;
  for (const auto& login : logins) {
    if (!login.empty()) out.insert(lowerASCII(login));
  }
  return out;
}

Error forgejoRefusal(const HttpResponse& response) {
  return Error::make(
      fmt::format("Forgejo returned HTTP {}: {}", response.status, trimSpace(response.body)));
}

}  // namespace

// The braces fill CommanderPolicy by position, so their order must follow the declaration of its
// fields. Both login sets are lowered once here, which lets authorize do plain set lookups.
ForgejoPermissionAuthorizer::ForgejoPermissionAuthorizer(std::string baseURL, std::string token,
                                                         std::shared_ptr<const HttpClient> client,
                                                         CommanderPolicy policy,
                                                         std::chrono::milliseconds cacheFor)
    : policy_{lowered(policy.ownLogins), std::move(policy.learntLogins), lowered(policy.allowedUsers),
              policy.acceptEveryone},
      permissions_(std::move(baseURL), std::move(token), std::move(client), cacheFor) {}

Error ForgejoPermissionAuthorizer::authorize(const std::string& repo, const std::string& user) {
  if (user.empty()) return Error::make("the comment names no author");
  const std::string login = lowerASCII(user);
  // Refuses while any own login is unknown, since a comment by such an account could not be told
  // from a stranger's.
  if (policy_.learntLogins && !policy_.learntLogins->allKnown()) {
    return Error::make("the Forgejo logins of the program's own accounts are not known yet");
  }
  // Must stay ahead of the acceptEveryone test below: otherwise an own account's acknowledgement
  // that quotes a command could start work again.
  if (policy_.ownLogins.count(login) != 0 || (policy_.learntLogins && policy_.learntLogins->contains(login))) {
    return Error::make("comments by the program's own accounts never command");
  }
  // Accepts without asking Forgejo, so these commenters need no permission on the repository, and
  // the format checks below do not apply to them.
  if (policy_.acceptEveryone || policy_.allowedUsers.count(login) != 0) return {};
  // Both names become part of the path of the permission request, so malformed ones are stopped
  // before the lookup. The login is passed on as written, not lowered.
  if (!isValidRepo(repo)) return Error::make("malformed repository " + quote(repo));
  if (!isValidLogin(user)) return Error::make("malformed user name " + quote(user));

  // An error here means no usable answer, and it refuses the command instead of letting it
  // through.
  auto answer = permissions_.lookup(repo, user);
  if (!answer) return answer.error();
  switch (answer->kind) {
    case ForgePermission::Kind::Writer:
      return {};
    case ForgePermission::Kind::LesserPermission:
      return Error::make(fmt::format("{} has {} permission only", quote(user),
                                     answer->permission.empty() ? "no" : quote(answer->permission)));
    // Leaves the switch for the refusal at the end, which quotes Forgejo's status and answer.
    case ForgePermission::Kind::NotCollaborator:
      break;
  }
  return Error::wrap("no write permission",
                     Error::make(fmt::format("Forgejo returned HTTP {}: {}", answer->status, answer->answer)));
}

Result<std::string> lookupForgejoLogin(const std::string& baseURL, const std::string& token,
                                       const HttpClient& client) {
  HttpRequest request;
  request.url = baseURL + "/api/v1/user";
  request.headers = {{"Authorization", "token " + token}};
  auto response = client.send(request);
  if (!response) return response.error();
  if (response->status != 200) return forgejoRefusal(*response);
  auto doc = parseJson(response->body);
  if (!doc) return Error::wrap("parsing response", doc.error());
  std::string login;
  // An answer that is valid JSON but no object skips the read, leaves the login empty and so ends
  // in the "no login" error below.
  if (doc->is_object()) {
    if (auto err = readField(*doc, "login", login)) return Error::wrap("parsing response", err);
  }
  if (login.empty()) return Error::make("parsing response: no login in answer");
  return login;
}

}  // namespace tovan::dispatcher
