// Standard output of the one-shot commands.
#pragma once

#include <string_view>

namespace tovan {

// Writes the text to standard output at once (so what was printed before a
// later failure, or before a child process writes to the same stream, is
// already out).
void printOut(std::string_view text);

}  // namespace tovan
