// Shell completion scripts. Each script asks the program itself for the
// candidates ("<prog> __complete <words before the cursor> <current word>"),
// so completions always match the installed command tree.
#pragma once

#include <string>

namespace tovan::cli {

// The script for "bash", "zsh", "fish" or "powershell".
std::string completionScript(const std::string& shell, const std::string& prog);

}  // namespace tovan::cli
