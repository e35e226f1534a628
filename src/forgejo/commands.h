// Registration of the Forgejo command families.
#pragma once

#include "cli/command.h"

namespace tovan::forgejo {

void registerCI(cli::Command& root);                 // `ci` with `logs` and `workflow`
void registerCIWorkflow(cli::Command& ci);           // `workflow` (list, run) under `ci`
void registerComment(cli::Command& root);            // `comment`
void registerMirrorRepo(cli::Command& forgejoGroup); // `forgejo mirror-repo`
void registerProvision(cli::Command& forgejoGroup);  // `forgejo provision`
void registerIssue(cli::Command& root);              // `issue` with `view`
void registerPR(cli::Command& root);                 // `pr` with create, list (ls), view, merge

}  // namespace tovan::forgejo
