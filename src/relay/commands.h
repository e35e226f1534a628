// Registration of the `relay` command group.
#pragma once

#include "cli/command.h"

namespace tovan::relay {

// `relay` with run.
void registerCommands(cli::Command& root);

}  // namespace tovan::relay
