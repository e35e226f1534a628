// The `ci` group: Forgejo Actions runs, task logs and workflows.
#include "forgejo/commands.h"

namespace tovan::forgejo {

void registerCI(cli::Command& root) {
  auto& ci = root.add({.use = "ci", .shortHelp = "Interact with Forgejo Actions CI"});
  auto& logs = ci.add({.use = "logs", .shortHelp = "View Forgejo Actions run/task logs"});
  logs.setRun(cli::notImplemented());
}

void registerCIWorkflow(cli::Command& root) {
  // Attached to the root's "ci" command; to the root itself if there were none.
  cli::Command* parent = &root;
  for (const auto& child : root.children()) {
    if (child->use() == "ci") parent = child.get();
  }
  auto& workflow = parent->add({.use = "workflow", .shortHelp = "Manage Forgejo Actions workflows"});
  auto& list = workflow.add({.use = "list", .shortHelp = "List all workflows in the repo"});
  list.setRun(cli::notImplemented());
  auto& run = workflow.add({.use = "run <workflow-file>",
                            .shortHelp = "Dispatch a workflow_dispatch event",
                            .args = cli::ArgRule::exactly(1)});
  run.setRun(cli::notImplemented());
}

}  // namespace tovan::forgejo
