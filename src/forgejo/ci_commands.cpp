// `tovan ci logs`: the runs of a pull request or branch, the tasks of a run,
// and the log of one task or of every task of a run.
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "core/host_name.h"
#include "core/settings.h"
#include "forgejo/actions_client.h"
#include "forgejo/ci_tables.h"
#include "forgejo/commands.h"
#include "forgejo/console.h"
#include "forgejo/json_output.h"
#include "forgejo/repository_target.h"
#include "forgejo/rest.h"
#include "forgejo/task_logs.h"
#include "identity/service_repository.h"
#include "identity/tokens.h"

namespace tovan::forgejo {

namespace {

// Prints CI runs, the tasks of a run, or task logs, depending on which flags are set. registerCI
// binds the flags to one shared LogsOptions, and the run handler passes it to runLogs, which
// checks host and repository, resolves the token and then takes the first selection that applies:
// one task's log, the tasks of a run, or a list of runs. Lists come from ForgejoClient; log text
// comes from fetchTaskLogs, which gets its place in the pod from logLocation. Errors are returned
// to the command layer, except that a failed log inside a whole-run printout is reported on the
// spot.
struct LogsOptions {
  std::string host;
  std::string repo;
  std::string namespaceName;
  std::string deployment;
  std::string container;
  std::string logPrefix;
  // Zero means the flag was not given. runLogs tests pr with > 0 but run and task with != 0, so a
  // negative PR number counts as absent while a negative run or task number is still used.
  int pr = 0;
  std::string branch;
  int64_t run = 0;
  int64_t task = 0;
  bool logs = false;
  bool json = false;
};

constexpr const char* kLogsLongHelp =
    R"(View CI run and task logs from Forgejo Actions.

The API token is read from the tea configuration or FORGEJO_TOKEN. Logs are
read from the Forgejo pod's log storage, so the current kubectl context must
have access to the Forgejo pod.

Examples:
  # Runs of pull request 42
  tovan ci logs --pr 42

  # Push-event runs of a branch
  tovan ci logs --branch feat/my-feature

  # Tasks of run 862
  tovan ci logs --run 862

  # Logs of all tasks of run 862
  tovan ci logs --run 862 --logs

  # Log of task 1326
  tovan ci logs --task 1326 --logs)";

LogLocation logLocation(const LogsOptions& opts) {
  return {.namespaceName = opts.namespaceName,
          .deployment = opts.deployment,
          .container = opts.container,
          .logPrefix = opts.logPrefix,
          .repo = opts.repo};
}

// Flushes standard output first, so that when both streams go to the same terminal or file the
// error appears after the task header it belongs to.
void printErr(const std::string& text) {
  std::fflush(stdout);
  std::fwrite(text.data(), 1, text.size(), stderr);
}

// Has three output modes, tried in order: JSON, the logs of the tasks, then a table. The JSON test
// comes before the empty test, so a run without tasks still gives a JSON document instead of the
// "no tasks found" sentence.
Error printRunTasks(const LogsOptions& opts, const ForgejoClient& client) {
  auto tasks = client.tasksForRun(opts.run);
  if (!tasks) return Error::wrap("fetching tasks", tasks.error());
  if (opts.json) {
    printOut(taskListJson(*tasks));
    return {};
  }
  if (tasks->empty()) {
    printOut(fmt::format("no tasks found for run {}\n", opts.run));
    return {};
  }
  if (opts.logs) {
    for (const auto& task : *tasks) {
      printOut(fmt::format("=== Task {}: {} [{}] ===\n", task.id, task.name, task.status));
      // One unreadable log does not end the loop: the error goes to standard error and the next
      // task follows. The function then still returns success, so the exit result does not tell
      // whether a log was skipped.
      if (auto err = fetchTaskLogs(logLocation(opts), task.id)) {
        printErr(fmt::format("  error fetching logs: {}\n", err.message()));
        continue;
      }
      printOut("\n");
    }
    return {};
  }
  std::string out;
  // The heading is optional. If the run lookup fails, its error is dropped and the task table,
  // already fetched, is printed without it.
  if (auto run = client.runByIndex(opts.run)) {
    out += fmt::format("Run {}: {} [{}] {}\n\n", run->indexInRepo, run->status, run->prettyRef, run->title);
  }
  out += formatTaskList(*tasks);
  out += fmt::format("\nUse --run {} --logs to print all logs, or --task <TASK_ID> --logs for one task.\n", opts.run);
  printOut(out);
  return {};
}

// `branch` is used only for a pull request, where runLogs has settled it; without --pr the
// function reads opts.branch itself and falls back to "main".
Error printRunList(const LogsOptions& opts, const ForgejoClient& client, const std::string& branch) {
  Result<std::vector<WorkflowRun>> runs = std::vector<WorkflowRun>{};
  if (opts.pr > 0) {
    // Left out in JSON mode, where standard output must hold nothing but the one document.
    if (!opts.json) printOut(fmt::format("PR #{} \u2192 branch: {}\n\n", opts.pr, branch));
    runs = client.runsForPR(opts.pr, branch);
  } else {
    runs = client.runsForBranch(opts.branch.empty() ? "main" : opts.branch);
  }
  if (!runs) return Error::wrap("fetching runs", runs.error());
  if (opts.json) {
    printOut(runListJson(*runs));
    return {};
  }
  if (runs->empty()) {
    printOut("no runs found\n");
    return {};
  }
  printOut(formatRuns(*runs) + "\nUse --run <INDEX> to list tasks, or --run <INDEX> --logs to print logs.\n");
  return {};
}

Error printLogs(const LogsOptions& opts, const ForgejoClient& client) {
  if (opts.task != 0 && opts.logs) return fetchTaskLogs(logLocation(opts), opts.task);

  std::string branch = opts.branch;
  if (opts.pr > 0 && branch.empty()) {
    auto head = client.prBranch(opts.pr);
    if (!head) return Error::wrap("fetching PR", head.error());
    branch = *head;
  }
  if (opts.run != 0) return printRunTasks(opts, client);
  return printRunList(opts, client, branch);
}

Error runLogs(const LogsOptions& opts, bool repoGiven) {
  if (auto err = checkHostFlag(opts.host)) return err;
  // The repository is also a path inside the Forgejo pod.
  auto target = fixedRepositoryTarget(opts.repo, repoGiven);
  if (!target) return target.error();
  if (opts.json && opts.logs) {
    return Error::make("--json lists runs or tasks and cannot be combined with --logs, which prints log text");
  }
  auto token = resolveSlotFirstToken(opts.host, resolveToken);
  if (!token) return token.error();
  ForgejoClient client(opts.host, opts.repo, *token);
  return namingUnknownRepository(printLogs(opts, client), *target, httpsBase(opts.host), *token);
}

void fillCI(cli::Command& ci) {
  auto opts = std::make_shared<LogsOptions>();
  auto& logs = ci.add({.use = "logs", .shortHelp = "View Forgejo Actions run/task logs", .longHelp = kLogsLongHelp});
  auto& flags = logs.flags();
  flags.stringVar(opts, &LogsOptions::host, "host", settings().forgejoHost, "Forgejo hostname");
  flags.stringVar(opts, &LogsOptions::repo, "repo", repositorySettingOr(kDefaultRepository),
                  std::string("repo in owner/name form (default: $TOVAN_REPO, else ") + kDefaultRepository + ")");
  flags.hideDefault("repo");
  flags.stringVar(opts, &LogsOptions::namespaceName, "namespace", "dev", "Kubernetes namespace of the Forgejo pod");
  flags.stringVar(opts, &LogsOptions::deployment, "deployment", "forgejo", "Deployment name for kubectl exec");
  flags.stringVar(opts, &LogsOptions::container, "container", "forgejo", "Container name inside the pod");
  flags.stringVar(opts, &LogsOptions::logPrefix, "log-prefix", "/data/gitea/actions_log",
                  "path prefix in pod where action logs are stored");
  flags.intVar(opts, &LogsOptions::pr, "pr", 0, "PR number");
  flags.stringVar(opts, &LogsOptions::branch, "branch", "", "branch name (push-event runs only)");
  flags.int64Var(opts, &LogsOptions::run, "run", 0, "run index (user-visible number)");
  flags.int64Var(opts, &LogsOptions::task, "task", 0, "task (job) ID");
  flags.boolVar(opts, &LogsOptions::logs, "logs", false, "fetch and print logs for selected task(s)");
  flags.boolVar(opts, &LogsOptions::json, "json", false, kJsonFlagHelp);
  logs.setRun([opts](cli::Command& cmd, const cli::Args&) { return runLogs(*opts, cmd.changed("repo")); });
  registerCIWorkflow(ci);
}

}  // namespace

void registerCI(cli::Command& root) {
  root.addLazily({.use = "ci", .shortHelp = "Interact with Forgejo Actions CI"}, fillCI);
}

}  // namespace tovan::forgejo
