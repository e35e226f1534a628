// One write per WAKEUP line.
#include "agent/wakeup_output.h"

#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace tovan::agent {

Error WakeupOutput::writeLine(std::string_view payload) {
  std::string line;
  line.reserve(payload.size() + 8);
  line += "WAKEUP ";
  line += payload;
  line += '\n';
  std::lock_guard lock(mu_);
  // A regular file opened for appending takes the whole line in one call; the
  // loop only matters for pipes and terminals, where the lock keeps lines whole.
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const std::error_code code(errno, std::generic_category());
      return Error::system(code, "writing WAKEUP line: " + code.message());
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace tovan::agent
