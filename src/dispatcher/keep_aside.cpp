// Moving an unreadable state file aside under an unused name.
#include "dispatcher/keep_aside.h"

#include <cerrno>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

#include "core/file.h"
#include "identity/os_error.h"

namespace tovan::dispatcher {

Result<std::string> moveAside(const std::string& path) {
  time_t now = ::time(nullptr);
  struct tm tm {};
  gmtime_r(&now, &tm);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  const std::string base = path + ".unreadable-" + stamp;
  // link() refuses an existing name, so an earlier kept file is never replaced.
  for (int n = 0; n < 1000; ++n) {
    std::string candidate = n == 0 ? base : base + "-" + std::to_string(n);
    if (::link(path.c_str(), candidate.c_str()) == 0) {
      if (::unlink(path.c_str()) != 0) return osError("remove", path, errno);
      (void)syncParentDirectory(path);  // best effort: the move itself is done
      return candidate;
    }
    if (errno == EEXIST) continue;
    if (errno != EPERM && errno != ENOTSUP && errno != EOPNOTSUPP) {
      return osError("link", candidate, errno);
    }
    // A file system without hard links: rename to a name seen unused.
    struct stat st {};
    if (::lstat(candidate.c_str(), &st) == 0) continue;
    if (::rename(path.c_str(), candidate.c_str()) != 0) return osError("rename", path, errno);
    (void)syncParentDirectory(path);
    return candidate;
  }
  return Error::make("no unused name left beside " + path);
}

}  // namespace tovan::dispatcher
