// The Forgejo administrator's client of `forgejo provision`: users, their
// passwords, tokens minted as the bot itself, and collaborator grants.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/http_client.h"
#include "core/result.h"

namespace tovan::forgejo {

struct AdminAnswer {
  int status = 0;
  std::string body;
};

class ForgejoAdminClient {
 public:
  // baseURL = "https://" + host without trailing "/"; 15-second limit per request.
  ForgejoAdminClient(const std::string& host, std::string token);

  const std::string& baseURL() const { return baseURL_; }

  // A request under baseURL/api/v1/ (one leading "/" of the path dropped),
  // authenticated with the administrator's token. Any status is an answer.
  Result<AdminAnswer> call(const std::string& method, std::string_view path,
                           const std::optional<std::string>& body) const;
  // The same, authenticated as `user` with HTTP Basic authentication.
  Result<AdminAnswer> callBasicAuth(const std::string& method, std::string_view path, const std::string& user,
                                    const std::string& password, const std::optional<std::string>& body) const;

  // Whether a user with exactly this login exists, asked of the user itself
  // (the admin user list has no search filter, so it would miss users beyond
  // its first page). Errors: "GET admin/users returned HTTP <code>",
  // "parse admin users: <cause>".
  Result<bool> userExists(const std::string& login) const;
  // A local user with a throw-away random password. Error:
  // "create user \"<login>\": HTTP <code>: <answer>".
  Error createUser(const std::string& login, const std::string& email) const;
  // Error: "set password for \"<login>\": HTTP <code>: <answer>".
  Error setPassword(const std::string& login, const std::string& password) const;
  // A new token "tovan-slot-<unix seconds>" minted as the bot itself.
  Result<std::string> generateToken(const std::string& login, const std::string& password) const;
  // Write access; 422 means the grant exists already.
  Error addCollaborator(const std::string& owner, const std::string& repo, const std::string& login) const;

 private:
  Result<AdminAnswer> send(const std::string& method, std::string_view path, std::string authorization,
                           const std::optional<std::string>& body) const;

  std::string baseURL_;
  std::string token_;
  HttpClient http_;
};

}  // namespace tovan::forgejo
