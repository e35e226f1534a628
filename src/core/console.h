// Standard input and output of the one-shot commands.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace tovan {

// All of standard input, byte for byte. Error: "read /dev/stdin: <reason>".
Result<std::string> readStandardInput();

// Writes the text to standard output at once (so what was printed before a
// later failure is already out).
void printOut(std::string_view text);

}  // namespace tovan
