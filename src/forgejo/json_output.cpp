// JSON documents of the Forgejo read commands (see json_output.h).
#include "forgejo/json_output.h"

#include "core/json.h"

namespace tovan::forgejo {

namespace {

// Turns decoded Forgejo records into JSON text by building an insertion-ordered tree and handing
// it to toJson once, at the end. The order of the assignments is therefore the order of the keys
// in the output. Small helpers build the parts that recur, so a comment or a pull request has the
// same shape wherever it appears. Empty text fields are still written, as "", and empty lists as
// [].
OrderedJson login(const std::string& name) { return OrderedJson{{"login", name}}; }

OrderedJson commentsJson(const std::vector<IssueComment>& comments) {
  // Starts as an array because a default-made value would print as null when there are no
  // comments.
  OrderedJson list = OrderedJson::array();
  for (const auto& c : comments) {
    OrderedJson comment = OrderedJson::object();
    comment["id"] = c.id;
    comment["body"] = c.body;
    comment["user"] = login(c.userLogin);
    comment["created_at"] = c.createdAt.rfc3339Nano();
    list.push_back(std::move(comment));
  }
  return list;
}

OrderedJson pullRequestObject(const PullRequest& pr) {
  OrderedJson out = OrderedJson::object();
  out["number"] = pr.number;
  out["title"] = pr.title;
  out["state"] = pr.state;
  out["body"] = pr.body;
  out["html_url"] = pr.htmlURL;
  out["user"] = login(pr.userLogin);
  // One name and value pair in double braces makes an object, such as {"ref": "main"}, not an
  // array.
  out["head"] = OrderedJson{{"ref", pr.headRef}};
  out["base"] = OrderedJson{{"ref", pr.baseRef}};
  return out;
}

}  // namespace

std::string issueJson(const IssueResponse& issue, const std::vector<IssueComment>* comments) {
  OrderedJson out = OrderedJson::object();
  out["number"] = issue.number;
  out["title"] = issue.title;
  out["state"] = issue.state;
  out["body"] = issue.body;
  out["user"] = login(issue.userLogin);
  out["created_at"] = issue.createdAt.rfc3339Nano();
  out["html_url"] = issue.htmlURL;
  // A null pointer leaves the key out, while a pointer to an empty vector writes "comments": [].
  if (comments != nullptr) out["comments"] = commentsJson(*comments);
  return toJson(out, JsonStyle::Document);
}

std::string pullRequestJson(const PullRequest& pr, const std::vector<IssueComment>* comments) {
  // The same object as in the list; comments, when present, are added after its last key.
  OrderedJson out = pullRequestObject(pr);
  if (comments != nullptr) out["comments"] = commentsJson(*comments);
  return toJson(out, JsonStyle::Document);
}

std::string pullRequestListJson(const std::vector<PullRequest>& prs) {
  OrderedJson list = OrderedJson::array();
  for (const auto& pr : prs) list.push_back(pullRequestObject(pr));
  return toJson(list, JsonStyle::Document);
}

std::string runListJson(const std::vector<WorkflowRun>& runs) {
  OrderedJson list = OrderedJson::array();
  for (const auto& r : runs) {
    OrderedJson run = OrderedJson::object();
    run["id"] = r.id;
    run["index_in_repo"] = r.indexInRepo;
    run["prettyref"] = r.prettyRef;
    run["title"] = r.title;
    run["status"] = r.status;
    run["event"] = r.event;
    run["created"] = r.created.rfc3339Nano();
    run["updated"] = r.updated.rfc3339Nano();
    // This is the last use of run, so it can be moved; the next round builds a fresh object.
    list.push_back(std::move(run));
  }
  return toJson(list, JsonStyle::Document);
}

std::string taskListJson(const std::vector<CITask>& tasks) {
  OrderedJson list = OrderedJson::array();
  for (const auto& t : tasks) {
    OrderedJson task = OrderedJson::object();
    task["id"] = t.id;
    task["name"] = t.name;
    task["run_number"] = t.runNumber;
    task["status"] = t.status;
    list.push_back(std::move(task));
  }
  return toJson(list, JsonStyle::Document);
}

}  // namespace tovan::forgejo
