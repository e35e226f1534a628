// Durable file replacement with POSIX calls, keeping each step's error apart.
#include "dispatcher/durable_file.h"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "identity/os_error.h"

namespace tovan::dispatcher {

namespace {

Error writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return osError("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::string directoryOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Makes a finished rename survive a power cut. Best effort: some file
// systems refuse fsync on directories, and the rename itself already
// happened atomically.
void syncDirectory(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  ::fsync(fd);
  ::close(fd);
}

}  // namespace

ReplaceFailure replaceFileDurably(const std::string& path, std::string_view data) {
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return {ReplaceStep::Write, osError("open", tmp, errno)};
  Error err = writeAll(fd, data, tmp);
  if (!err && ::fsync(fd) != 0) err = osError("sync", tmp, errno);
  if (::close(fd) != 0 && !err) err = osError("close", tmp, errno);
  if (err) return {ReplaceStep::Write, err};
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    return {ReplaceStep::Rename,
            Error::system(std::error_code(e, std::generic_category()),
                          "rename " + tmp + " " + path + ": " + systemErrorText(e))};
  }
  syncDirectory(directoryOf(path));
  return {};
}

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
      syncDirectory(directoryOf(path));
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
    syncDirectory(directoryOf(path));
    return candidate;
  }
  return Error::make("no unused name left beside " + path);
}

}  // namespace tovan::dispatcher
