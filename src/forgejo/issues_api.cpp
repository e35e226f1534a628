// Issue and comment calls of the comment and issue commands (see issues_api.h).
#include "forgejo/issues_api.h"

#include <utility>

#include <fmt/format.h>

#include "core/json.h"
#include "forgejo/json_fields.h"
#include "forgejo/rest.h"

namespace tovan::forgejo {

namespace {

// Talks to the issue endpoints of the Forgejo REST API and turns the answers into structs. Each
// public call builds its address with issueURL, sends the request through fetchBounded and passes
// the body to a decoder, which parses the JSON and copies fields by readIssue, readComment or
// readField. Decoding failures gain the prefix "parsing response", while transport errors and
// refusals pass through unchanged. The decoders take plain text, so they work without a server.
Error readIssue(const Json& value, IssueResponse& issue) {
  if (auto err = requireObject(value, "issue")) return err;
  if (value.is_null()) return {};
  for (auto err : {readField(value, "number", issue.number), readField(value, "title", issue.title),
                   readField(value, "state", issue.state), readField(value, "body", issue.body),
                   readNestedField(value, "user", "login", issue.userLogin),
                   readTimeField(value, "created_at", issue.createdAt),
                   readField(value, "html_url", issue.htmlURL)}) {
    if (err) return err;
  }
  return {};
}

// A JSON null is accepted and leaves the comment at its defaults. The braced list is built before
// the loop starts, so the fields are read in the order written even after one fails; the error
// returned is the first in that order.
Error readComment(const Json& value, IssueComment& comment) {
  if (auto err = requireObject(value, "comment")) return err;
  if (value.is_null()) return {};
  for (auto err : {readField(value, "id", comment.id), readField(value, "body", comment.body),
                   readNestedField(value, "user", "login", comment.userLogin),
                   readTimeField(value, "created_at", comment.createdAt)}) {
    if (err) return err;
  }
  return {};
}

// `repo` is inserted unescaped, because its "owner/name" slash must separate two path segments.
// Callers therefore have to pass a repository of checked shape, as the commands do through
// issueTarget.
std::string issueURL(const std::string& host, const std::string& repo, int64_t number) {
  return fmt::format("https://{}/api/v1/repos/{}/issues/{}", host, repo, number);
}

// Sends with the 15-second limit of the other Forgejo one-shot calls (an
// agent's tool call must not hang on a server that accepts and never
// answers); the body of a status below 300, else the refusal.
Result<std::string> fetchBounded(const Result<HttpRequest>& request) {
  // Takes the builder's Result directly, so a request that could not be built is reported here and
  // the callers need no check of their own.
  if (!request) return request.error();
  auto response = sendRequest(*request, forgejoTimeout());
  if (!response) return response.error();
  // Redirect statuses count as refusals too: 201 returns the body, 302 and 404 do not.
  if (response->status >= 300) return refusal(response->status, response->body);
  return std::move(response->body);
}

}  // namespace

Result<IssueResponse> decodeIssue(std::string_view json) {
  auto value = parseJson(json);
  if (!value) return value.error();
  IssueResponse issue;
  if (auto err = readIssue(*value, issue)) return err;
  return issue;
}

Result<std::vector<IssueComment>> decodeIssueComments(std::string_view json) {
  auto value = parseJson(json);
  if (!value) return value.error();
  return readList<IssueComment>(*value, "list of comments", readComment);
}

// Reads only the ID and ignores the rest of the answer. The ID stays 0 when the value is not an
// object but passed requireObject, so 0 does not name a created comment.
Result<int64_t> decodeCreatedCommentID(std::string_view json) {
  auto value = parseJson(json);
  if (!value) return value.error();
  if (auto err = requireObject(*value, "comment")) return err;
  int64_t id = 0;
  if (value->is_object()) {
    if (auto err = readField(*value, "id", id)) return err;
  }
  return id;
}

Result<int64_t> postComment(const std::string& host, const std::string& repo, int64_t number,
                            const std::string& text, const std::string& token) {
  // Built by the JSON serializer, so quotes and line breaks in the text are escaped.
  std::string body = toJson(Json{{"body", text}});
  auto answer = fetchBounded(newPostRequest(issueURL(host, repo, number) + "/comments", token, body));
  if (!answer) return answer.error();
  auto id = decodeCreatedCommentID(*answer);
  if (!id) return Error::wrap("parsing response", id.error());
  return id;
}

Result<IssueResponse> getIssue(const std::string& host, const std::string& repo, int64_t number,
                               const std::string& token) {
  auto answer = fetchBounded(newGetRequest(issueURL(host, repo, number), token));
  if (!answer) return answer.error();
  auto issue = decodeIssue(*answer);
  if (!issue) return Error::wrap("parsing response", issue.error());
  return issue;
}

Result<std::vector<IssueComment>> getIssueComments(const std::string& host, const std::string& repo,
                                                   int64_t number, const std::string& token) {
  // A single request for up to 50 comments; no further page is fetched, so a longer discussion
  // comes back cut without a sign of it.
  auto answer =
      fetchBounded(newGetRequest(issueURL(host, repo, number) + "/comments?limit=50", token));
  if (!answer) return answer.error();
  auto comments = decodeIssueComments(*answer);
  if (!comments) return Error::wrap("parsing response", comments.error());
  return comments;
}

}  // namespace tovan::forgejo
