// The `doctor` group: `tovan doctor dispatcher|relay|slot` check one host's
// part of the deployment before (or while) its service runs.
#pragma once

#include "cli/command.h"

namespace tovan::doctor {

void registerCommands(cli::Command& root);

}  // namespace tovan::doctor
