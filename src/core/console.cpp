// Standard output of the one-shot commands (see console.h).
#include "core/console.h"

#include <cstdio>

namespace tovan {

void printOut(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace tovan
