// The `pr` group: pull requests under the slot's own Forgejo identity. The
// group holds --host and --repo for its four subcommands.
#include <memory>

#include "core/host_name.h"
#include "core/settings.h"
#include "forgejo/commands.h"
#include "forgejo/pr_subcommands.h"
#include "forgejo/repository_target.h"
#include "forgejo/rest.h"
#include "identity/tokens.h"

namespace tovan::forgejo {

// Gives the pull request subcommands a common start: prContext turns the group's host and
// repository flags into a base address, a repository and a token, stopping at the first error.
// registerPR passes on fillPR, which declares those flags once and shares the object holding them
// with the four subcommands. They call prContext when they run, after the flags are parsed.
Result<PRContext> prContext(const PRGroupOptions& group, const cli::Command& cmd) {
  if (auto err = checkHostFlag(group.host)) return err;
  // The value alone can't show where it came from, since settings() fills in the default;
  // cmd.changed separates a typed --repo from that default.
  auto repo = settleRepositoryTarget(group.repo, cmd.changed("repo") ? RepoValue::Flag : RepoValue::Default);
  if (!repo) return repo.error();
  auto token = resolveSlotFirstToken(group.host, resolveForgejoToken);
  if (!token) return token.error();
  return PRContext{httpsBase(group.host), std::move(*repo), std::move(*token)};
}

namespace {

void fillPR(cli::Command& pr) {
  auto group = std::make_shared<PRGroupOptions>();
  pr.persistentFlags().stringVar(group, &PRGroupOptions::host, "host", settings().forgejoHost, "Forgejo hostname");
  pr.persistentFlags().stringVar(group, &PRGroupOptions::repo, "repo", settings().repo,
                                 "repo in owner/name form (default: $TOVAN_REPO, else inferred from git remote)");
  addPRCreate(pr, group);
  addPRList(pr, group);
  addPRView(pr, group);
  addPRMerge(pr, group);
}

}  // namespace

void registerPR(cli::Command& root) {
  root.addLazily({.use = "pr", .shortHelp = "Manage Forgejo pull requests (per-slot identity aware)"}, fillPR);
}

}  // namespace tovan::forgejo
