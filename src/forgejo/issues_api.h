// The issue calls of the comment and issue commands: post a comment, read an
// issue, read its first page of comments. These insert the host unchanged
// into "https://<host>/api/v1/..." and give up after forgejoTimeout() (15 s)
// for the whole exchange.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/time.h"

namespace tovan::forgejo {

struct IssueResponse {
  int64_t number = 0;     // "number"
  std::string title;      // "title"
  std::string state;      // "state"
  std::string body;       // "body"
  std::string userLogin;  // "user"."login"
  Time createdAt;         // "created_at"
  std::string htmlURL;    // "html_url"
};

// One comment of an issue or pull request (the same shape for both).
struct IssueComment {
  int64_t id = 0;         // "id"
  std::string body;       // "body"
  std::string userLogin;  // "user"."login"
  Time createdAt;         // "created_at"
};

// Decoders of the server's answers. Unknown keys are ignored, a missing key
// or null leaves the field empty; a value of the wrong type fails.
Result<IssueResponse> decodeIssue(std::string_view json);
Result<std::vector<IssueComment>> decodeIssueComments(std::string_view json);
Result<int64_t> decodeCreatedCommentID(std::string_view json);

// POST https://<host>/api/v1/repos/<repo>/issues/<number>/comments with
// {"body": text}; the new comment's ID. Errors: transport errors unchanged,
// "Forgejo returned HTTP <code>: <body>", "parsing response: <cause>".
Result<int64_t> postComment(const std::string& host, const std::string& repo, int64_t number,
                            const std::string& text, const std::string& token);

// GET https://<host>/api/v1/repos/<repo>/issues/<number>.
Result<IssueResponse> getIssue(const std::string& host, const std::string& repo, int64_t number,
                               const std::string& token);

// GET https://<host>/api/v1/repos/<repo>/issues/<number>/comments?limit=50:
// one page, in the server's order.
Result<std::vector<IssueComment>> getIssueComments(const std::string& host, const std::string& repo,
                                                   int64_t number, const std::string& token);

}  // namespace tovan::forgejo
