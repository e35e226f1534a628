// `agent mcp`: the slot's tools for an agent's MCP client, over standard
// input and output.
#pragma once

#include "agent/mcp_tools.h"
#include "cli/command.h"

namespace tovan::agent {

// `run` executes one command line of the whole tree (the entry point builds
// it, so this family reaches the others' commands only through it).
void registerMcp(cli::Command& agent, CommandRunner run);

}  // namespace tovan::agent
