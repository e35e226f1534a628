// Registration of the `agent` command group.
#pragma once

#include "cli/command.h"

namespace tovan::agent {

// `agent` with wakeup, register, deregister, slot-info, done, opened-pr.
void registerCommands(cli::Command& root);

}  // namespace tovan::agent
