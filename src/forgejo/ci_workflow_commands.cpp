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
#include "forgejo/repository_target.h"
#include "forgejo/rest.h"
#include "identity/service_repository.h"
#include "identity/tokens.h"

namespace tovan::forgejo {

namespace {

// Lists a repository's workflow files or starts one of them. Both subcommands run the same steps:
// check host and repository, resolve the token for that host, build a ForgejoClient, make one call
// and print the outcome. registerCIWorkflow gives each its own WorkflowOptions, filled by the flag
// parser before the handler reads it.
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
  flags.stringVar(opts, &WorkflowOptions::repo, "repo", repositorySettingOr(kDefaultRepository),
                  std::string("repo in owner/name form (default: $TOVAN_REPO, else ") + kDefaultRepository + ")");
  flags.hideDefault("repo");
}

Result<RepositoryTarget> checkTarget(const WorkflowOptions& opts, bool repoGiven) {
  if (auto err = checkHostFlag(opts.host)) return err;
  return fixedRepositoryTarget(opts.repo, repoGiven);
}

Error runList(const WorkflowOptions& opts, bool repoGiven) {
  auto target = checkTarget(opts, repoGiven);
  if (!target) return target.error();
  auto token = resolveSlotFirstToken(opts.host, resolveToken);
  if (!token) return token.error();
  ForgejoClient client(opts.host, opts.repo, *token);
  auto files = client.listWorkflows();
  if (!files) {
    return namingUnknownRepository(Error::wrap("listing workflows", files.error()), *target, httpsBase(opts.host),
                                   *token);
  }
  printOut(files->empty() ? "no workflows found\n" : formatWorkflows(*files));
  return {};
}

Error runDispatch(const WorkflowOptions& opts, bool repoGiven, const std::string& file) {
  auto target = checkTarget(opts, repoGiven);
  if (!target) return target.error();
  auto token = resolveSlotFirstToken(opts.host, resolveToken);
  if (!token) return token.error();
  ForgejoClient client(opts.host, opts.repo, *token);
  if (auto err = client.dispatchWorkflow(file, opts.ref)) {
    return namingUnknownRepository(Error::wrap("dispatching workflow", err), *target, httpsBase(opts.host), *token);
  }
  printOut(fmt::format("Dispatched {} on ref {}\n", file, quote(opts.ref)));
  return {};
}

}  // namespace

void registerCIWorkflow(cli::Command& ci) {
  auto& workflow = ci.add({.use = "workflow", .shortHelp = "Manage Forgejo Actions workflows"});

  auto listOpts = std::make_shared<WorkflowOptions>();
  auto& list = workflow.add({.use = "list", .shortHelp = "List all workflows in the repo"});
  addRepoFlags(list.flags(), listOpts);
  list.setRun([listOpts](cli::Command& cmd, const cli::Args&) { return runList(*listOpts, cmd.changed("repo")); });

  auto runOpts = std::make_shared<WorkflowOptions>();
  auto& run = workflow.add({.use = "run <workflow-file>",
                            .shortHelp = "Dispatch a workflow_dispatch event",
                            .longHelp = kRunLongHelp,
                            .args = cli::ArgRule::exactly(1)});
  addRepoFlags(run.flags(), runOpts);
  run.flags().stringVar(runOpts, &WorkflowOptions::ref, "ref", "main",
                        "git ref (branch, tag, or SHA) to run the workflow on");
  run.setRun([runOpts](cli::Command& cmd, const cli::Args& args) {
    return runDispatch(*runOpts, cmd.changed("repo"), args[0]);
  });
}

}  // namespace tovan::forgejo
