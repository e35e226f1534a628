// `tovan version` and `tovan --version`: one line with the version, the
// commit the binary was built from and the build type.
#pragma once

#include <string>

#include "cli/command.h"

namespace tovan::cli {

// "tovan 0.1.0 (commit 0123456789ab, RelWithDebInfo build)"; the commit ends
// in "-dirty" when the working tree had changes, and is "unknown" outside git.
std::string versionLine();

// Adds the "version" command and the root's "--version" flag (which main
// turns into the command, so it works without any other word).
void addVersionCommand(Command& root);

}  // namespace tovan::cli
