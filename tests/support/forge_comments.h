// ForgeComments: Forgejo's comments as a stateful stand-in, installed on a
// StandInServer. Tests write comments into it (or the code under test POSTs
// them) and the code under test lists them as it would list Forgejo's:
//
//   GET  /api/v1/repos/{owner}/{repo}/issues/comments?since=&before=&page=&limit=
//        every plain comment of the repository whose *updated* time is at or
//        after `since` (and before `before`), compared at whole seconds,
//        ordered by creation then id; `limit` at most 50 (default 30), `page`
//        from 1; X-Total-Count holds the number of matches of all pages.
//   GET  /api/v1/repos/{owner}/{repo}/issues/{n}/comments?since=&before=
//        the comments of one issue or pull request, the same filter, no paging.
//   POST /api/v1/repos/{owner}/{repo}/issues/{n}/comments  {"body": "..."}
//        a new comment by the login of the request's token (see addToken);
//        401 for an unknown token, 422 without a body.
//
// Anything else under /api/v1/repos/ is left to the server's other routes
// (exact routes win over this one) or answered 404 as Forgejo does.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/time.h"
#include "stand_in_server.h"

namespace tovan::testing {

struct StoredComment {
  int64_t id = 0;
  std::string repo;
  int64_t issue = 0;
  bool isPull = false;
  std::string login;
  std::string body;
  Time created;
  Time updated;
};

class ForgeComments {
 public:
  // Installs the routes; the model must outlive the server's use of them.
  explicit ForgeComments(StandInServer& server);
  ForgeComments(const ForgeComments&) = delete;
  ForgeComments& operator=(const ForgeComments&) = delete;

  // A token whose POSTed comments are written by `login`.
  void addToken(const std::string& token, const std::string& login);
  // Marks an issue number of `repo` as a pull request (its comments carry
  // "pull_request_url" instead of "issue_url").
  void markPullRequest(const std::string& repo, int64_t number);

  // A comment as a person would write it; `at` defaults to now. Returns its id.
  int64_t add(const std::string& repo, int64_t issue, const std::string& login, const std::string& body,
              std::optional<Time> at = std::nullopt);
  // Changes a comment's body and its updated time (`at`, default now).
  void edit(int64_t id, const std::string& body, std::optional<Time> at = std::nullopt);

  std::vector<StoredComment> all() const;
  std::vector<StoredComment> onIssue(const std::string& repo, int64_t issue) const;
  // The comments of one issue whose body contains `text`.
  std::vector<StoredComment> containing(const std::string& repo, int64_t issue, const std::string& text) const;

  // The JSON Forgejo answers for one comment (base URL of the server).
  std::string toJson(const StoredComment& c) const;

 private:
  StandInResponse list(const RecordedRequest& request, const std::string& repo, std::optional<int64_t> issue) const;
  StandInResponse post(const RecordedRequest& request, const std::string& repo, int64_t issue);

  StandInServer& server_;
  mutable std::mutex mu_;
  int64_t nextId_ = 1001;
  std::vector<StoredComment> comments_;  // in order of creation
  std::map<std::string, std::string> logins_;
  std::set<std::pair<std::string, int64_t>> pulls_;
};

}  // namespace tovan::testing
