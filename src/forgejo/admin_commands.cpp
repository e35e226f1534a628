// `forgejo mirror-repo` and `forgejo provision`: Forgejo administration.
#include "forgejo/commands.h"

namespace tovan::forgejo {

// Attaches the `mirror-repo` and `provision` entries to the group command the caller passes in.
// Both set cli::notImplemented() as their run handler, so what is defined here is their names,
// short help and mirror-repo's rule of exactly one argument.
void registerMirrorRepo(cli::Command& forgejoGroup) {
  auto& mirror = forgejoGroup.add({.use = "mirror-repo <remote-url>",
                                   .shortHelp = "Create a live Forgejo mirror of an external repository",
                                   .args = cli::ArgRule::exactly(1)});
  mirror.setRun(cli::notImplemented());
}

void registerProvision(cli::Command& forgejoGroup) {
  auto& provision = forgejoGroup.add({.use = "provision",
                                      .shortHelp = "Declaratively provision per-slot Forgejo accounts and API tokens"});
  provision.setRun(cli::notImplemented());
}

}  // namespace tovan::forgejo
