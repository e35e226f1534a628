// Registration of the `dispatcher` command group.
#pragma once

#include "cli/command.h"

namespace tovan::dispatcher {

// `dispatcher` with `run`, `broadcast` and `status`.
void registerCommands(cli::Command& root);

}  // namespace tovan::dispatcher
