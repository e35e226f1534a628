// Registration of the Matrix commands.
#pragma once

#include "cli/command.h"

namespace tovan::matrix {

// `matrix-send` and `matrix-read`.
void registerSendRead(cli::Command& root);
// `matrix` with `provision`.
void registerProvision(cli::Command& root);

}  // namespace tovan::matrix
