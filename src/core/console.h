// Standard input and output of the one-shot commands.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/result.h"

namespace tovan {

// All of standard input, byte for byte. Error: "read /dev/stdin: <reason>".
Result<std::string> readStandardInput();

// Writes the text to standard output at once (so what was printed before a
// later failure is already out).
void printOut(std::string_view text);
// The same on standard error.
void printErr(std::string_view text);

// The first write to standard output that failed (a full disk, a closed
// descriptor), after flushing what is left; none when all of it was written.
// A command whose output was lost has failed: the entry point says so.
// "writing standard output: <reason>".
Error standardOutputError();

// Standard output and error as streams, for code that writes to a
// std::ostream, in step with printOut and printErr. Made on first use:
// <iostream>'s own streams, and the locale they need, would be built before
// main by every process, which alone costs a one-shot command a fifth of an
// empty program's run.
std::ostream& standardOutput();
std::ostream& standardError();

// Width that standard output's lines should fit: COLUMNS when it is a
// positive number, else the width of the terminal on standard output, else 0
// (not a terminal: lines are not cut).
std::size_t outputColumns();

}  // namespace tovan
