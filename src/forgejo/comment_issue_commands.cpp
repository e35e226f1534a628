// `comment` and `issue view`.
#include "forgejo/commands.h"

namespace tovan::forgejo {

// Registers `comment` and the `issue` group with its `view` subcommand, both run by
// cli::notImplemented(). The argument rule allows one or two positionals, so that the repository
// before the issue number can be left out.
void registerComment(cli::Command& root) {
  auto& comment = root.add({.use = "comment [repo] <issue>",
                            .shortHelp = "Post a comment on a Forgejo issue or PR",
                            .args = cli::ArgRule::between(1, 2)});
  comment.setRun(cli::notImplemented());
}

void registerIssue(cli::Command& root) {
  auto& issue = root.add({.use = "issue", .shortHelp = "Manage Forgejo issues"});
  auto& view = issue.add({.use = "view [repo] <issue>",
                          .shortHelp = "View a Forgejo issue with its full body",
                          .args = cli::ArgRule::between(1, 2)});
  view.setRun(cli::notImplemented());
}

}  // namespace tovan::forgejo
