// Registration of the `codesearch` command group.
#pragma once

#include "cli/command.h"

namespace tovan::codesearch {

void registerCommands(cli::Command& root);

}  // namespace tovan::codesearch
