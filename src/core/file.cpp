// Whole-file reads and atomic replacement, with Go-style error text.
#include "core/file.h"

#include <cerrno>
#include <cstring>
#include <functional>
#include <random>
#include <system_error>

#include <fmt/format.h>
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

namespace {

// Reads the open file to its end and closes it.
Result<std::string> readAndClose(int fd, const std::string& path) {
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

class UntrustedFileCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "untrusted file"; }
  std::string message(int) const override { return "file not trusted"; }
};

const std::error_category& untrustedFileCategory() {
  static const auto* const category = new UntrustedFileCategory();  // never destroyed, as std's own
  return *category;
}

Error untrusted(const std::string& path, const std::string& why) {
  return Error::system(std::error_code(1, untrustedFileCategory()), path + " " + why);
}

// A name no file had a moment ago: "<path>.tmp-" and six random letters.
std::string temporaryName(const std::string& path) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  thread_local std::mt19937_64 random{std::random_device{}()};
  std::string name = path + ".tmp-";
  for (int i = 0; i < 6; ++i) name += kLetters[random() % (sizeof kLetters - 1)];
  return name;
}

// Reads the opened file (opened with O_NONBLOCK) once `whyNot` finds nothing
// wrong with what fstat says of it; closes it either way.
Result<std::string> readIfTrusted(int fd, const std::string& path,
                                  const std::function<std::string(const struct stat&)>& whyNot) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    Error err = systemError(errno, "stat", path);
    ::close(fd);
    return err;
  }
  if (std::string why = whyNot(st); !why.empty()) {
    ::close(fd);
    return untrusted(path, why);
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return readAndClose(fd, path);
}

}  // namespace

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return systemError(errno, "open", path);
  return readAndClose(fd, path);
}

bool isUntrustedFile(const Error& err) { return &err.code().category() == &untrustedFileCategory(); }

Result<std::string> readOwnFile(const std::string& path) {
  // O_NONBLOCK: a FIFO planted in its place must not hang the open.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) return untrusted(path, "is a symbolic link");
    return systemError(errno, "open", path);
  }
  return readIfTrusted(fd, path, [](const struct stat& st) -> std::string {
    // A directory is refused by the read itself (the owner and mode checks
    // still apply); other kinds of file (a FIFO, a device) are never read.
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) return "is not a regular file";
    if (st.st_uid != ::geteuid()) {
      return fmt::format("is owned by uid {}, not by this user (uid {})", st.st_uid, ::geteuid());
    }
    if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
      return fmt::format("is writable by group or others (mode {:04o})", st.st_mode & 07777);
    }
    return "";
  });
}

namespace {

std::string narrowed(const struct stat& st, const std::string& path, const std::function<int(mode_t)>& chmodTo) {
  if (!S_ISREG(st.st_mode) || (st.st_mode & 077) == 0) return "";
  const mode_t mode = st.st_mode & 0700;
  if (chmodTo(mode) != 0) {
    return fmt::format("{} is readable or writable by group or others (mode {:04o}) and could not be narrowed: {}",
                       path, st.st_mode & 07777, std::strerror(errno));
  }
  return fmt::format("{} was readable or writable by group or others (mode {:04o}); narrowed to {:04o}", path,
                     st.st_mode & 07777, mode);
}

}  // namespace

std::string narrowToOwner(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return "";
  return narrowed(st, path, [&](mode_t mode) { return ::chmod(path.c_str(), mode); });
}

std::string narrowToOwner(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return "";
  return narrowed(st, path, [&](mode_t mode) { return ::fchmod(fd, mode); });
}

Result<std::string> readSecretFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return systemError(errno, "open", path);
  return readIfTrusted(fd, path, [](const struct stat& st) -> std::string {
    if (!S_ISREG(st.st_mode)) return "is not a regular file";
    if ((st.st_mode & 077) != 0) {
      return fmt::format("is readable or writable by group or others (mode {:04o}); make it 0600",
                         st.st_mode & 07777);
    }
    return "";
  });
}

Error writeFileAtomic(const std::string& path, std::string_view data, mode_t mode,
                      Durability durability, AtomicWriteStep* failedStep, ModeRule modeRule) {
  AtomicWriteStep ignored;
  AtomicWriteStep& step = failedStep != nullptr ? *failedStep : ignored;
  step = AtomicWriteStep::Write;
  // With an exact mode the file is private while it is written and gets its
  // mode just before it takes the place of the old one.
  const mode_t createMode = modeRule == ModeRule::Exact ? (mode & 0600) : mode;
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    tmp = temporaryName(path);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, createMode);
    if (fd < 0 && (errno != EEXIST || attempt == 99)) return systemError(errno, "open", tmp);
  }
  auto fail = [&](Error err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return err;
  };
  if (Error err = writeAll(fd, data, tmp)) return fail(err);
  if (modeRule == ModeRule::Exact && ::fchmod(fd, mode & 07777) != 0) {
    return fail(systemError(errno, "chmod", tmp));
  }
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
