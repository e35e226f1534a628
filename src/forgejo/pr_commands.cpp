// The `pr` group: pull requests under the slot's own identity.
#include "forgejo/commands.h"

#include <memory>
#include <string>

#include "core/settings.h"

namespace tovan::forgejo {

void registerPR(cli::Command& root) {
  struct Persistent {
    std::string host;
    std::string repo;
  };
  auto opts = std::make_shared<Persistent>();
  auto& pr = root.add({.use = "pr", .shortHelp = "Manage Forgejo pull requests (per-slot identity aware)"});
  pr.persistentFlags().stringVar(&opts->host, "host", settings().forgejoHost, "Forgejo hostname");
  pr.persistentFlags().stringVar(&opts->repo, "repo", "", "Repository (owner/name)");

  pr.add({.use = "create", .shortHelp = "Create a pull request"}).setRun(cli::notImplemented());
  pr.add({.use = "list", .shortHelp = "List pull requests", .aliases = {"ls"}}).setRun(cli::notImplemented());
  pr.add({.use = "view <number>", .shortHelp = "View a pull request", .args = cli::ArgRule::exactly(1)})
      .setRun(cli::notImplemented());
  pr.add({.use = "merge <number>", .shortHelp = "Merge a pull request", .args = cli::ArgRule::exactly(1)})
      .setRun(cli::notImplemented());
}

}  // namespace tovan::forgejo
