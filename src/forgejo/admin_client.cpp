// The Forgejo administrator's client (see admin_client.h).
#include "forgejo/admin_client.h"

#include <utility>

#include <fmt/format.h>

#include "core/base64.h"
#include "core/json.h"
#include "core/quote.h"
#include "core/time.h"
#include "core/url_escape.h"
#include "forgejo/random_password.h"
#include "forgejo/rest.h"
#include "forgejo/text.h"

namespace tovan::forgejo {

namespace {

// Manages Forgejo accounts: looks users up, creates them, sets passwords, issues access tokens and
// adds collaborators. Operations go through call with the administrator's token, or through
// callBasicAuth with a user's own password, and both end in send, which makes the one HTTP
// exchange. send hands back any HTTP status as an answer, so each operation judges the status
// itself. createUser does not return the password it makes, so setPassword has to set a known one
// before generateToken can sign in as a user created that way.
std::string trimmed(const AdminAnswer& answer) { return std::string(trimSpace(answer.body)); }

// The login is escaped as a single segment, so a "/" in it cannot lengthen the path.
std::string userPath(const std::string& login) { return "users/" + escapePathSegment(login); }

}  // namespace

// Trailing slashes are stripped once here, so every later URL is built on the same form of base.
ForgejoAdminClient::ForgejoAdminClient(const std::string& host, std::string token)
    : baseURL_(httpsBase(host)), token_(std::move(token)), http_(forgejoTimeout()) {
  while (!baseURL_.empty() && baseURL_.back() == '/') baseURL_.pop_back();
}

Result<AdminAnswer> ForgejoAdminClient::send(const std::string& method, std::string_view path,
                                             std::string authorization, const std::optional<std::string>& body) const {
  // A GET request serves as the starting point for every method: its URL is kept, while the
  // method, headers and body are set below.
  auto request = newGetRequest(apiURL(baseURL_, path), "");
  if (!request) return request.error();
  request->method = method;
  // Assigning the list replaces any headers the request came with, so the caller's authorization
  // is the only one sent.
  request->headers = {{"Authorization", std::move(authorization)},
                      {"Content-Type", "application/json"},
                      {"Accept", "application/json"}};
  request->body = body.value_or("");
  auto response = sendRequest(http_, *request);
  if (!response) return response.error();
  return AdminAnswer{response->status, std::move(response->body)};
}

Result<AdminAnswer> ForgejoAdminClient::call(const std::string& method, std::string_view path,
                                             const std::optional<std::string>& body) const {
  return send(method, path, "token " + token_, body);
}

Result<AdminAnswer> ForgejoAdminClient::callBasicAuth(const std::string& method, std::string_view path,
                                                      const std::string& user, const std::string& password,
                                                      const std::optional<std::string>& body) const {
  // Basic authentication joins both parts with a colon and the receiver splits at the first one,
  // so user must not contain a colon; password may.
  return send(method, path, "Basic " + base64Encode(user + ":" + password), body);
}

Result<bool> ForgejoAdminClient::userExists(const std::string& login) const {
  auto answer = call("GET", userPath(login), std::nullopt);
  if (!answer) return answer.error();
  // 404 is the normal answer for an unknown login, so it is a result and not an error.
  if (answer->status == 404) return false;
  if (answer->status != 200) return Error::make(fmt::format("GET admin/users returned HTTP {}", answer->status));
  auto value = parseJson(answer->body);
  if (!value) return Error::wrap("parse admin users", value.error());
  if (auto err = requireObject(*value, "user", false)) return Error::wrap("parse admin users", err);
  std::string found;
  if (auto err = readField(*value, "login", found)) return Error::wrap("parse admin users", err);
  // The comparison is exact, case included: if the server answers a query for "bob" with the login
  // "Bob", the result is false.
  return found == login;
}

Error ForgejoAdminClient::createUser(const std::string& login, const std::string& email) const {
  auto password = randomPassword();
  if (!password) return password.error();
  // must_change_password is false so that the account works at once, without a person signing in
  // first to choose a new password.
  OrderedJson body = {{"email", email},        {"login_name", login}, {"must_change_password", false},
                      {"password", *password}, {"send_notify", false}, {"source_id", 0},
                      {"username", login}};
  auto answer = call("POST", "admin/users", toJson(body));
  if (!answer) return answer.error();
  // Anything but 201 is an error, an already existing login included, so a caller that accepts
  // existing users has to ask userExists first.
  if (answer->status != 201) {
    return Error::make(fmt::format("create user {}: HTTP {}: {}", quote(login), answer->status, trimmed(*answer)));
  }
  return {};
}

Error ForgejoAdminClient::setPassword(const std::string& login, const std::string& password) const {
  // login_name and source_id repeat the values that createUser sends, so for an account made there
  // the password is the only thing that changes.
  OrderedJson body = {{"login_name", login}, {"password", password}, {"source_id", 0}};
  auto answer = call("PATCH", "admin/users/" + escapePathSegment(login), toJson(body));
  if (!answer) return answer.error();
  if (answer->status != 200) {
    return Error::make(
        fmt::format("set password for {}: HTTP {}: {}", quote(login), answer->status, trimmed(*answer)));
  }
  return {};
}

Result<std::string> ForgejoAdminClient::generateToken(const std::string& login, const std::string& password) const {
  // The time in seconds keeps token names of one user apart, as Forgejo refuses a repeated name:
  // at second 1000 the name is "tovan-slot-1000". Two calls for one login within the same second
  // would get the same name.
  OrderedJson body = {{"name", fmt::format("tovan-slot-{}", Time::now().unixSeconds())},
                      {"scopes", {"write:repository", "write:issue", "read:user"}}};
  // Forgejo asks for basic authentication when a token is created, so this call signs in as the
  // user instead of using the administrator's token.
  auto answer = callBasicAuth("POST", userPath(login) + "/tokens", login, password, toJson(body));
  if (!answer) return answer.error();
  if (answer->status != 201) {
    return Error::make(
        fmt::format("generate token for {}: HTTP {}: {}", quote(login), answer->status, trimmed(*answer)));
  }
  auto value = parseJson(answer->body);
  std::string sha1;
  // A parse failure, a wrong type of answer and a wrong-typed field all end in the same err. The
  // parsed value is touched only while err is empty, since a failed parse holds none.
  Error err = value ? requireObject(*value, "token", false) : value.error();
  if (!err) err = readField(*value, "sha1", sha1);
  if (err) return Error::wrap("parse token response", err);
  // An absent field leaves sha1 empty without an error from readField, so this test keeps an empty
  // token from being returned as a success.
  if (sha1.empty()) return Error::make(fmt::format("generate token for {}: response missing sha1 field", quote(login)));
  return sha1;
}

Error ForgejoAdminClient::addCollaborator(const std::string& owner, const std::string& repo,
                                          const std::string& login) const {
  // Owner, repository and login are escaped one by one, so the slashes between them remain
  // separators.
  auto answer = call("PUT",
                     "repos/" + escapePathSegment(owner) + "/" + escapePathSegment(repo) + "/collaborators/" +
                         escapePathSegment(login),
                     toJson(OrderedJson{{"permission", "write"}}));
  if (!answer) return answer.error();
  // 204 and 422 both count as success, and the caller cannot tell which of the two came back.
  if (answer->status != 204 && answer->status != 422) {
    return Error::make(fmt::format("add collaborator {} to {}/{}: HTTP {}: {}", quote(login), owner, repo,
                                   answer->status, trimmed(*answer)));
  }
  return {};
}

}  // namespace tovan::forgejo
