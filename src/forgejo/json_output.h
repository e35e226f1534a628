// The --json documents of the Forgejo read commands, with Forgejo's own
// field names, for scripts and agents that would otherwise parse the tables:
//
// issue view: {"number", "title", "state", "body", "user": {"login"},
//   "created_at", "html_url"}, and with --comments "comments": an array of
//   {"id", "body", "user": {"login"}, "created_at"} ([] when none).
// pr list: an array of {"number", "title", "state", "body", "html_url",
//   "user": {"login"}, "head": {"ref"}, "base": {"ref"}} ([] when none).
// pr view: that object, and with --comments "comments" as for issues.
// ci logs: the run list, an array of {"id", "index_in_repo", "prettyref",
//   "title", "status", "event", "created", "updated"}; with --run, the task
//   list, an array of {"id", "name", "run_number", "status"} ([] when none).
// Points in time are RFC 3339 text in the offset the server gave.
#pragma once

#include <string>
#include <vector>

#include "forgejo/actions_client.h"
#include "forgejo/issues_api.h"
#include "forgejo/pull_request.h"

namespace tovan::forgejo {

inline constexpr const char* kJsonFlagHelp = "print one JSON document with Forgejo's field names instead of text";

// Each is one JSON document, indented by two spaces, with a final line feed.
// `comments` is left out when null.
std::string issueJson(const IssueResponse& issue, const std::vector<IssueComment>* comments);
std::string pullRequestJson(const PullRequest& pr, const std::vector<IssueComment>* comments);
std::string pullRequestListJson(const std::vector<PullRequest>& prs);
std::string runListJson(const std::vector<WorkflowRun>& runs);
std::string taskListJson(const std::vector<CITask>& tasks);

}  // namespace tovan::forgejo
