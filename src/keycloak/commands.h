// Registration of the `keycloak` command group.
#pragma once

#include "cli/command.h"

namespace tovan::keycloak {

void registerCommands(cli::Command& root);

}  // namespace tovan::keycloak
