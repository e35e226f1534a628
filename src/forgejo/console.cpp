// Standard input and output of the Forgejo commands (see console.h).
#include "forgejo/console.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <unistd.h>

namespace tovan::forgejo {

// Collects standard input in blocks until read() reports end of input, retrying when a signal
// interrupts it. Blocks are appended by length, so zero bytes survive.
Result<std::string> readStandardInput() {
  std::string data;
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n > 0) {
      data.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return data;
    } else if (errno != EINTR) {
      // Saved first, because later library calls may change errno.
      int code = errno;
      std::string reason = std::strerror(code);
      if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
      return Error::system(std::error_code(code, std::generic_category()), "read /dev/stdin: " + reason);
    }
  }
}

}  // namespace tovan::forgejo
