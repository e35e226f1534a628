// Registration of the `agent` command group.
#pragma once

#include "agent/mcp_tools.h"
#include "cli/command.h"

namespace tovan::agent {

// `agent` with wakeup, register, deregister, slot-info, done, opened-pr and
// mcp; `run` executes a command line of the whole tree for mcp's tools.
void registerCommands(cli::Command& root, CommandRunner run);

}  // namespace tovan::agent
