// Decoding of pull-request records (see pull_request.h).
#include "forgejo/pull_request.h"

#include <utility>

#include <fmt/format.h>

#include "core/json.h"
#include "forgejo/json_fields.h"

namespace tovan::forgejo {

namespace {

// Turns server JSON into PullRequest records. Both public decoders parse the text and then rely on
// this reader, which fills a record that starts with default values, so whatever the JSON leaves
// out stays empty or 0.
Error readPullRequest(const Json& value, PullRequest& pr) {
  if (auto err = requireObject(value, "pull request")) return err;
  if (value.is_null()) return {};
  // All eight reads run while the list is built, before the loop tests the first result. Fields
  // after a bad one may thus be filled already; the error returned is the earliest in list order.
  for (auto err : {readField(value, "number", pr.number), readField(value, "title", pr.title),
                   readField(value, "state", pr.state), readField(value, "body", pr.body),
                   readField(value, "html_url", pr.htmlURL),
                   readNestedField(value, "user", "login", pr.userLogin),
                   readNestedField(value, "head", "ref", pr.headRef),
                   readNestedField(value, "base", "ref", pr.baseRef)}) {
    if (err) return err;
  }
  return {};
}

}  // namespace

Result<PullRequest> decodePullRequest(std::string_view json) {
  auto value = parseJson(json);
  if (!value) return value.error();
  PullRequest pr;
  if (auto err = readPullRequest(*value, pr)) return err;
  return pr;
}

Result<std::vector<PullRequest>> decodePullRequests(std::string_view json) {
  auto value = parseJson(json);
  if (!value) return value.error();
  return readList<PullRequest>(*value, "list of pull requests", readPullRequest);
}

}  // namespace tovan::forgejo
