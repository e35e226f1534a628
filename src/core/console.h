// Standard input and output of the one-shot commands.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tovan {

// All of standard input, byte for byte. Error: "read /dev/stdin: <reason>".
Result<std::string> readStandardInput();

// Writes the text to standard output at once (so what was printed before a
// later failure is already out).
void printOut(std::string_view text);

// Width that standard output's lines should fit: COLUMNS when it is a
// positive number, else the width of the terminal on standard output, else 0
// (not a terminal: lines are not cut).
std::size_t outputColumns();

}  // namespace tovan
