// HTTPCommenter: one Forgejo REST call per comment, never retried.
#include "dispatcher/commenter.h"

#include <fmt/format.h>

#include "core/json.h"
#include "core/quote.h"
#include "dispatcher/forge_names.h"
#include "dispatcher/trim_space.h"
#include "identity/comment_catch_up.h"

namespace tovan::dispatcher {

// Writes and searches Forgejo comments over its REST API, with one request a call and no retry.
// Both methods check the repository name before it enters the URL, send the token in a header and
// return failures as errors, which leaves any further attempt to the caller.
Error HTTPCommenter::PostComment(const std::string& repo, int64_t number, const std::string& body) {
  // The repository comes from an event; only a plain owner/name may shape the path.
  if (!isValidRepo(repo)) return Error::make("invalid repository " + quote(repo));
  Json payload = Json::object();
  payload["body"] = body;
  HttpRequest request;
  request.method = "POST";
  request.url = fmt::format("{}/api/v1/repos/{}/issues/{}/comments", BaseURL, repo, number);
  request.headers = {{"Content-Type", "application/json"}, {"Authorization", "token " + Token}};
  request.body = toJson(payload);
  auto response = Client->send(request);
  if (!response) return response.error();
  if (response->status < 300) return {};
  return Error::make(fmt::format("Forgejo returned HTTP {}: {}", response->status,
                                 trimSpace(response->body)));
}

// A failed lookup is an error, not false, so the caller can tell "not there" from "not known"
// before it posts again.
Result<bool> HTTPCommenter::HasComment(const std::string& repo, int64_t number, const std::string& text,
                                       Time since) {
  if (!isValidRepo(repo)) return Error::make("invalid repository " + quote(repo));
  HttpRequest request;
  // In UTC the time needs no offset such as +02:00, whose plus sign a query string may decode as a
  // space.
  request.url = fmt::format("{}/api/v1/repos/{}/issues/{}/comments?since={}", BaseURL, repo, number,
                            since.utc().rfc3339());
  request.headers = {{"Authorization", "token " + Token}};
  auto response = Client->send(request);
  if (!response) return Error::wrap("listing comments", response.error());
  // Stricter than posting, which accepts any status below 300: here the body has to hold the list.
  if (response->status != 200) {
    return Error::make(fmt::format("listing comments: Forgejo returned HTTP {}: {}", response->status,
                                   trimSpace(response->body)));
  }
  auto comments = readForgeComments(response->body);
  if (!comments) return Error::wrap("listing comments: parsing response", comments.error());
  for (const auto& c : *comments) {
    if (c.body.find(text) != std::string::npos) return true;
  }
  return false;
}

}  // namespace tovan::dispatcher
