// Standard input and output of the one-shot Forgejo commands.
#pragma once

#include <string>
#include <string_view>

#include "core/console.h"
#include "core/result.h"

namespace tovan::forgejo {

// All of standard input, byte for byte. Error: "read /dev/stdin: <reason>".
Result<std::string> readStandardInput();

using tovan::printOut;  // writes standard output at once

}  // namespace tovan::forgejo
