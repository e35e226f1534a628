// HTTPCommenter: one Forgejo REST call per comment, never retried.
#include "dispatcher/commenter.h"

#include <fmt/format.h>

#include "core/json.h"
#include "core/quote.h"
#include "dispatcher/forge_names.h"
#include "dispatcher/trim_space.h"

namespace tovan::dispatcher {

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

}  // namespace tovan::dispatcher
