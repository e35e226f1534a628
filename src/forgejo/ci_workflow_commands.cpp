// `tovan ci workflow list|run`: the workflow files of a repository and the
// start of one by a workflow_dispatch event.
#include <memory>
#include <string>

#include <fmt/format.h>

#include "core/host_name.h"
#include "core/quote.h"
#include "core/settings.h"
#include "forgejo/actions_client.h"
#include "forgejo/ci_tables.h"
#include "forgejo/commands.h"
#include "forgejo/console.h"
#include "identity/repository_name.h"
#include "identity/tokens.h"

namespace tovan::forgejo {

namespace {

struct WorkflowOptions {
  std::string host;
  std::string repo;
  std::string ref;
};

constexpr const char* kRunLongHelp =
    R"(Trigger a workflow_dispatch event for a workflow.

The argument is the file name of the workflow in .forgejo/workflows.

Examples:
  tovan ci workflow run publish.yml
  tovan ci workflow run ci.yml --ref feat/my-feature)";

void addRepoFlags(cli::FlagSet& flags, const std::shared_ptr<WorkflowOptions>& opts) {
  flags.stringVar(opts, &WorkflowOptions::host, "host", settings().forgejoHost, "Forgejo hostname");
  flags.stringVar(opts, &WorkflowOptions::repo, "repo", repositorySettingOr("ozrick/tovan"),
                  "repo in owner/name form");
}

Error checkTarget(const WorkflowOptions& opts) {
  if (auto err = checkHostFlag(opts.host)) return err;
  return checkRepository(opts.repo);
}

Error runList(const WorkflowOptions& opts) {
  if (auto err = checkTarget(opts)) return err;
  auto token = resolveSlotFirstToken(opts.host, resolveToken);
  if (!token) return token.error();
  ForgejoClient client(opts.host, opts.repo, *token);
  auto files = client.listWorkflows();
  if (!files) return Error::wrap("listing workflows", files.error());
  printOut(files->empty() ? "no workflows found\n" : formatWorkflows(*files));
  return {};
}

Error runDispatch(const WorkflowOptions& opts, const std::string& file) {
  if (auto err = checkTarget(opts)) return err;
  auto token = resolveSlotFirstToken(opts.host, resolveToken);
  if (!token) return token.error();
  ForgejoClient client(opts.host, opts.repo, *token);
  if (auto err = client.dispatchWorkflow(file, opts.ref)) return Error::wrap("dispatching workflow", err);
  printOut(fmt::format("Dispatched {} on ref {}\n", file, quote(opts.ref)));
  return {};
}

}  // namespace

void registerCIWorkflow(cli::Command& ci) {
  auto& workflow = ci.add({.use = "workflow", .shortHelp = "Manage Forgejo Actions workflows"});

  auto listOpts = std::make_shared<WorkflowOptions>();
  auto& list = workflow.add({.use = "list", .shortHelp = "List all workflows in the repo"});
  addRepoFlags(list.flags(), listOpts);
  list.setRun([listOpts](cli::Command&, const cli::Args&) { return runList(*listOpts); });

  auto runOpts = std::make_shared<WorkflowOptions>();
  auto& run = workflow.add({.use = "run <workflow-file>",
                            .shortHelp = "Dispatch a workflow_dispatch event",
                            .longHelp = kRunLongHelp,
                            .args = cli::ArgRule::exactly(1)});
  addRepoFlags(run.flags(), runOpts);
  run.flags().stringVar(runOpts, &WorkflowOptions::ref, "ref", "main",
                        "git ref (branch, tag, or SHA) to run the workflow on");
  run.setRun([runOpts](cli::Command&, const cli::Args& args) { return runDispatch(*runOpts, args[0]); });
}

}  // namespace tovan::forgejo
