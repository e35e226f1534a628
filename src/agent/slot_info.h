// `agent slot-info`: prints the slot name and listener port of the worktree.
#pragma once

#include "cli/command.h"

namespace tovan::agent {

void registerSlotInfo(cli::Command& agent);

}  // namespace tovan::agent
