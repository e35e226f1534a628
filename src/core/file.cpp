// Whole-file reads and atomic replacement, with Go-style error text.
#include "core/file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tovan {

namespace {

// "<op> <path>: <system text>", the text in lower case as Go shows it.
Error systemError(int err, std::string_view op, std::string_view path) {
  std::string text = std::strerror(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return Error::system(std::error_code(err, std::generic_category()),
                       std::string(op) + " " + std::string(path) + ": " + text);
}

Error writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemError(errno, "write", path);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::string parentDirectory(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

// Some file systems refuse fsync on a directory (EINVAL); that is not a
// failure of the write.
Error syncParentDirectory(const std::string& path) {
  const std::string dir = parentDirectory(path);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return systemError(errno, "open", dir);
  Error err;
  if (::fsync(fd) != 0 && errno != EINVAL) err = systemError(errno, "sync", dir);
  ::close(fd);
  return err;
}

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return systemError(errno, "open", path);
  std::string data;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_size > 0) data.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error err = systemError(errno, "read", path);
      ::close(fd);
      return err;
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

Error writeFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                      Durability durability, AtomicWriteStep* failedStep) {
  AtomicWriteStep ignored;
  AtomicWriteStep& step = failedStep != nullptr ? *failedStep : ignored;
  step = AtomicWriteStep::Write;
  const std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return systemError(errno, "open", tmp);
  auto fail = [&](Error err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return err;
  };
  // A leftover temporary file keeps its old mode through O_TRUNC; never let
  // it grant more than asked (files holding tokens must stay private).
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(systemError(errno, "stat", tmp));
  if ((st.st_mode & 07777 & ~mode) != 0 && ::fchmod(fd, st.st_mode & 07777 & mode) != 0) {
    return fail(systemError(errno, "chmod", tmp));
  }
  if (Error err = writeAll(fd, data, tmp)) return fail(err);
  if (durability == Durability::Synced && ::fsync(fd) != 0) return fail(systemError(errno, "sync", tmp));
  if (::close(fd) != 0) {
    Error err = systemError(errno, "close", tmp);
    ::unlink(tmp.c_str());
    return err;
  }
  step = AtomicWriteStep::Rename;
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error err = systemError(errno, "rename", tmp + " " + path);
    ::unlink(tmp.c_str());
    return err;
  }
  if (durability == Durability::Synced) return syncParentDirectory(path);
  return {};
}

}  // namespace tovan
