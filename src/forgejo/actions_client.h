// The Forgejo Actions client of the `ci` commands: run and task lists of one
// repository, a pull request's source branch, the workflow directory and the
// workflow dispatch. One HTTP client per invocation, each request limited to
// forgejoTimeout() (15 s) for the whole exchange.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/http_client.h"
#include "core/json.h"
#include "core/result.h"
#include "core/time.h"

namespace tovan::forgejo {

struct WorkflowRun {
  int64_t id = 0;            // "id": the run's global identifier
  int64_t indexInRepo = 0;   // "index_in_repo": the number users see
  std::string prettyRef;     // "prettyref": branch, tag or "#<pr>"
  std::string eventPayload;  // "event_payload": the triggering event as JSON text
  std::string title;         // "title"
  std::string status;        // "status"
  std::string event;         // "event"
  Time created;              // "created"
  Time updated;              // "updated"
};

struct CITask {
  int64_t id = 0;         // "id": the task (job) ID
  std::string name;       // "name"
  int64_t runNumber = 0;  // "run_number": index_in_repo of its run
  std::string status;     // "status"
};

struct WorkflowFile {
  std::string name;  // "name": ci.yml
  std::string path;  // "path": .forgejo/workflows/ci.yml
};

// Decoders of the server's answers (unknown keys ignored, a missing key
// leaves the field empty, a value of the wrong type fails).
Result<std::vector<WorkflowRun>> decodeRunList(const Json& value);
Result<std::vector<CITask>> decodeTaskList(const Json& value);
Result<std::vector<WorkflowFile>> decodeWorkflowFiles(const Json& value);

// Whether the run ran on branch `branch`: its short ref is the branch name
// and, when its event says which full ref it ran on, that ref is
// "refs/heads/<branch>" (so a tag of the same name does not count).
bool runIsOnBranch(const WorkflowRun& run, std::string_view branch);

class ForgejoClient {
 public:
  ForgejoClient(std::string host, std::string repo, std::string token);

  // GET https://<host>/api/v1/<path> (one leading "/" dropped): the first
  // JSON value of a status below 400, else "HTTP <code>: <body as sent>".
  Result<Json> get(std::string_view path) const;

  // The runs of the newest 20 of the repository that ran on the branch. The
  // server does not filter by ref, so the list is filtered here.
  Result<std::vector<WorkflowRun>> runsForBranch(const std::string& branch) const;
  // The branch's runs, then the newest 50 runs whose short ref is
  // "#<pr>", each run once, in its first position.
  Result<std::vector<WorkflowRun>> runsForPR(int64_t pr, const std::string& branch) const;
  // The run with that number. Error: "run <n> not found".
  Result<WorkflowRun> runByIndex(int64_t number) const;
  // The tasks of run `number`, from at most 10 pages of 50, newest first.
  Result<std::vector<CITask>> tasksForRun(int64_t number) const;
  // The source branch of the pull request.
  Result<std::string> prBranch(int64_t pr) const;

  // The entries of .forgejo/workflows on the default branch, in the server's order.
  Result<std::vector<WorkflowFile>> listWorkflows() const;
  // POST {"ref": ref} to the workflow's dispatch path; a status below 400 is
  // success, else "HTTP <code>: <body as sent>".
  Error dispatchWorkflow(const std::string& file, const std::string& ref) const;

 private:
  std::string host_;
  std::string repo_;
  std::string token_;
  HttpClient http_;
};

}  // namespace tovan::forgejo
