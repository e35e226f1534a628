// The Forgejo Actions client (see actions_client.h).
#include "forgejo/actions_client.h"

#include <set>
#include <utility>

#include <fmt/format.h>

#include "core/url_escape.h"
#include "forgejo/json_fields.h"
#include "forgejo/rest.h"

namespace tovan::forgejo {

namespace {

// Asks a Forgejo server about workflow runs, tasks, pull requests and workflow files, and starts
// workflows. Reads pass through ForgejoClient::get, which builds and sends the request, turns a
// status of 400 or more into an error and parses the body; the caller then decodes the JSON. Run
// and task lists share one list reader, as both answers have the same shape. Matching by branch,
// by pull request label and by a task's run number happens on this side, after decoding.
// dispatchWorkflow sends its own POST and ignores the body of a success.
constexpr int kMaxTaskPages = 10;
// Used both as the requested page size and, in tasksForRun, as the mark of a full page. A value
// above what the server grants would make every page look like the last.
constexpr int64_t kTaskPageSize = 50;
// The task list is newest first: a page that ends this many runs below the
// wanted one cannot be followed by any of its tasks.
constexpr int64_t kRunLookBehind = 100;

Error arrayExpected(const Json& value, std::string_view what) {
  return Error::make(fmt::format("json: cannot unmarshal {} into value of type {}", jsonTypeName(value), what));
}

// The array under "workflow_runs" of a list answer; null when absent.
Result<const Json*> listEntries(const Json& value, std::string_view what) {
  if (auto err = requireObject(value, what)) return err;
  // A null answer passes requireObject and is treated here as having no list.
  if (!value.is_object()) return static_cast<const Json*>(nullptr);
  auto it = value.find("workflow_runs");
  if (it == value.end() || it->is_null()) return static_cast<const Json*>(nullptr);
  if (!it->is_array()) {
    return Error::make(fmt::format("json: cannot unmarshal {} into field \"workflow_runs\" of type list",
                                   jsonTypeName(*it)));
  }
  // Points into value, so the result must not outlive it; decodeEntries uses it up before it
  // returns.
  return &*it;
}

Error readRun(const Json& value, WorkflowRun& run) {
  if (auto err = requireObject(value, "run")) return err;
  // A null entry is no error: run keeps its defaults, and the entry still counts as read.
  if (value.is_null()) return {};
  // The braces form a list, so all nine reads run in this order before the first error is looked
  // at. On failure run may be partly filled, and the earliest error in the list is the one
  // returned.
  for (auto err : {readField(value, "id", run.id), readField(value, "index_in_repo", run.indexInRepo),
                   readField(value, "prettyref", run.prettyRef), readField(value, "event_payload", run.eventPayload),
                   readField(value, "title", run.title), readField(value, "status", run.status),
                   readField(value, "event", run.event), readTimeField(value, "created", run.created),
                   readTimeField(value, "updated", run.updated)}) {
    if (err) return err;
  }
  return {};
}

Error readTask(const Json& value, CITask& task) {
  if (auto err = requireObject(value, "task")) return err;
  if (value.is_null()) return {};
  // As in readRun, all four fields are read before errors are checked, and the first error in this
  // order is returned.
  for (auto err : {readField(value, "id", task.id), readField(value, "name", task.name),
                   readField(value, "run_number", task.runNumber), readField(value, "status", task.status)}) {
    if (err) return err;
  }
  return {};
}

// Every entry of a list answer (runs and tasks alike sit under
// "workflow_runs"), each read by `read`.
template <class T>
Result<std::vector<T>> decodeEntries(const Json& value, std::string_view what, Error (*read)(const Json&, T&)) {
  auto entries = listEntries(value, what);
  if (!entries) return entries.error();
  // A missing list gives the same result as an empty one, so callers have a single case to handle.
  if (*entries == nullptr) return std::vector<T>();
  return readList<T>(**entries, what, read);
}

// The body of a refusal, exactly as the server sent it.
Error httpError(const HttpResponse& response) {
  return statusRefusal(response.status, fmt::format("HTTP {}: {}", response.status, response.body));
}

// The full ref that the event payload names ("ref" of a push or dispatch);
// empty when the payload names none.
std::string payloadRef(const std::string& payload) {
  if (payload.empty()) return "";
  auto value = parseJson(payload);
  // A payload that does not parse counts as one that names no ref, so a single odd run does not
  // fail the whole listing.
  if (!value || !value->is_object()) return "";
  auto it = value->find("ref");
  if (it == value->end() || !it->is_string()) return "";
  return it->get<std::string>();
}

}  // namespace

Result<std::vector<WorkflowRun>> decodeRunList(const Json& value) {
  return decodeEntries<WorkflowRun>(value, "run list", readRun);
}

Result<std::vector<CITask>> decodeTaskList(const Json& value) {
  return decodeEntries<CITask>(value, "task list", readTask);
}

// This answer is a bare array, not an object with the list under a key as for runs and tasks. A
// null answer gives no files.
Result<std::vector<WorkflowFile>> decodeWorkflowFiles(const Json& value) {
  std::vector<WorkflowFile> files;
  if (value.is_null()) return files;
  if (!value.is_array()) return arrayExpected(value, "list of workflow files");
  for (const auto& item : value) {
    if (auto err = requireObject(item, "workflow file")) return err;
    WorkflowFile file;
    // requireObject lets null through; such an item is kept as a file with empty name and path.
    if (item.is_object()) {
      if (auto err = readField(item, "name", file.name)) return err;
      if (auto err = readField(item, "path", file.path)) return err;
    }
    files.push_back(std::move(file));
  }
  return files;
}

bool runIsOnBranch(const WorkflowRun& run, std::string_view branch) {
  // Comparing the short ref first means that the payload is parsed just for runs that can still
  // match.
  if (run.prettyRef != branch) return false;
  std::string ref = payloadRef(run.eventPayload);
  // For branch "v1", a run with short ref "v1" and payload ref "refs/tags/v1" is refused, while
  // one whose payload gives no ref is accepted on its short ref alone.
  return ref.empty() || ref == "refs/heads/" + std::string(branch);
}

ForgejoClient::ForgejoClient(std::string host, std::string repo, std::string token)
    : host_(std::move(host)), repo_(std::move(repo)), token_(std::move(token)), http_(forgejoTimeout()) {}

Result<Json> ForgejoClient::get(std::string_view path) const {
  // The URL pattern below already has the slash before the path, so "/user" and "user" give the
  // same URL.
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  auto request = newGetRequest(fmt::format("https://{}/api/v1/{}", host_, path), token_);
  if (!request) return request.error();
  auto response = sendRequest(http_, *request);
  if (!response) return response.error();
  // Checked before parsing, because the body of a refusal need not be JSON and is wanted as plain
  // text.
  if (response->status >= 400) return httpError(*response);
  return parseFirstJson(response->body);
}

Result<std::vector<WorkflowRun>> ForgejoClient::runsForBranch(const std::string& branch) const {
  // The ref is escaped because a branch name may hold characters such as "&" or "#", which would
  // otherwise end the parameter or the query.
  auto answer =
      get(fmt::format("repos/{}/actions/runs?ref={}&limit=20", repo_, escapeQueryComponent("refs/heads/" + branch)));
  if (!answer) return answer.error();
  auto runs = decodeRunList(*answer);
  if (!runs) return runs.error();
  std::erase_if(*runs, [&](const WorkflowRun& run) { return !runIsOnBranch(run, branch); });
  return runs;
}

Result<std::vector<WorkflowRun>> ForgejoClient::runsForPR(int64_t pr, const std::string& branch) const {
  auto runs = runsForBranch(branch);
  if (!runs) return runs.error();
  auto answer = get(fmt::format("repos/{}/actions/runs?limit=50", repo_));
  if (!answer) return answer.error();
  auto recent = decodeRunList(*answer);
  if (!recent) return recent.error();

  // Holds the IDs already in the result, so a run found by both queries is not added again. The
  // loop adds to it as well, which covers repeats within the second list.
  std::set<int64_t> seen;
  for (const auto& run : *runs) seen.insert(run.id);
  // Compared as a whole, so for pull request 7 the label "#7" does not match "#70".
  const std::string label = fmt::format("#{}", pr);
  for (auto& run : *recent) {
    if (run.prettyRef != label || seen.contains(run.id)) continue;
    seen.insert(run.id);
    runs->push_back(std::move(run));
  }
  return runs;
}

Result<WorkflowRun> ForgejoClient::runByIndex(int64_t number) const {
  auto answer = get(fmt::format("repos/{}/actions/runs?run_number={}&limit=1", repo_, number));
  if (!answer) return answer.error();
  auto runs = decodeRunList(*answer);
  if (!runs) return runs.error();
  // An empty list is a successful answer, so the missing run has to become an error here, before
  // front() is called, which needs at least one element.
  if (runs->empty()) return Error::make(fmt::format("run {} not found", number));
  return std::move(runs->front());
}

Result<std::vector<CITask>> ForgejoClient::tasksForRun(int64_t number) const {
  std::vector<CITask> found;
  // Pages count from 1. An error on a later page is returned in place of the tasks found so far;
  // reaching the page limit is no error and returns what was found.
  for (int page = 1; page <= kMaxTaskPages; ++page) {
    auto answer = get(fmt::format("repos/{}/actions/tasks?limit={}&page={}", repo_, kTaskPageSize, page));
    if (!answer) return answer.error();
    auto tasks = decodeTaskList(*answer);
    if (!tasks) return tasks.error();
    // This also keeps back() below from being called on an empty vector, which is undefined.
    if (tasks->empty()) break;
    for (const auto& task : *tasks) {
      // The search goes on after a match, as one run can have several tasks, possibly spread over
      // two pages.
      if (task.runNumber == number) found.push_back(task);
    }
    // For run 500 the search ends when the last task of a page belongs to run 399 or lower; run
    // 400 still lets it go on, as 400 < 400 is false.
    if (tasks->back().runNumber < number - kRunLookBehind) break;
    // A page with fewer than 50 tasks is the last one, so stopping here saves a request for an
    // empty page.
    if (static_cast<int64_t>(tasks->size()) < kTaskPageSize) break;
  }
  return found;
}

Result<std::string> ForgejoClient::prBranch(int64_t pr) const {
  auto answer = get(fmt::format("repos/{}/pulls/{}", repo_, pr));
  if (!answer) return answer.error();
  if (auto err = requireObject(*answer, "pull request")) return err;
  std::string ref;
  // A null answer passes the check above and gives an empty branch name, not an error.
  if (answer->is_object()) {
    if (auto err = readNestedField(*answer, "head", "ref", ref)) return err;
  }
  return ref;
}

Result<std::vector<WorkflowFile>> ForgejoClient::listWorkflows() const {
  auto answer = get(fmt::format("repos/{}/contents/.forgejo/workflows", repo_));
  if (!answer) return answer.error();
  return decodeWorkflowFiles(*answer);
}

Error ForgejoClient::dispatchWorkflow(const std::string& file, const std::string& ref) const {
  // file goes into the path as it is, so it must be a name that needs no escaping, such as ci.yml.
  // ref travels in the JSON body, where the encoder takes care of special characters.
  auto request = newPostRequest(fmt::format("https://{}/api/v1/repos/{}/actions/workflows/{}/dispatches", host_,
                                            repo_, file),
                                token_, toJson(Json{{"ref", ref}}));
  if (!request) return request.error();
  auto response = sendRequest(http_, *request);
  if (!response) return response.error();
  if (response->status >= 400) return httpError(*response);
  return {};
}

}  // namespace tovan::forgejo
