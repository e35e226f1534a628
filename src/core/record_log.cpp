// Reading, compacting and appending the one-line records of a journal.
#include "core/record_log.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace tovan {

namespace {

Error appendError(int err, const std::string& path) {
  // The code stays in the generic category, so callers can compare it with std::errc values.
  return Error::system(std::error_code(err, std::generic_category()),
                       "append " + path + ": " + std::strerror(err));
}

}  // namespace

RecordLog::~RecordLog() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::vector<std::string>> RecordLog::read() const {
  std::vector<std::string> lines;
  auto bytes = readOwnFile(path_);
  if (!bytes) {
    if (bytes.error().is(std::errc::no_such_file_or_directory)) return lines;
    return bytes.error();
  }
  std::string_view rest = *bytes;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    if (end == std::string_view::npos) break;  // cut short by a crash: never acknowledged
    // Blank lines are skipped: "a\n\nb\nc" yields "a" and "b", with "c" dropped for lacking its
    // line feed.
    if (end > 0) lines.emplace_back(rest.substr(0, end));
    rest.remove_prefix(end + 1);
  }
  return lines;
}

Error RecordLog::rewrite(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) {
    text += line;
    text += '\n';
  }
  if (auto err = writeFileAtomic(path_, text, 0600, Durability::Synced, nullptr, ModeRule::Exact)) return err;
  // Opened anew because a descriptor from an earlier rewrite may still refer to the file just
  // replaced. Without O_CREAT the file must already exist, and O_NOFOLLOW refuses a symbolic link
  // at the path.
  const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return appendError(errno, path_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
  appended_ = 0;
  rewritten_ = lines.size();
  return {};
}

Error RecordLog::append(std::string_view line, Durability durability) {
  // Only rewrite() sets fd_, so one must have succeeded before the first append; read() alone does
  // not open the journal for writing.
  if (fd_ < 0) return Error::make("append " + path_ + ": the journal is not open");
  std::string text(line);
  text += '\n';
  // One write: a kill leaves the line whole or cut short, never mixed.
  const ssize_t n = ::write(fd_, text.data(), text.size());
  if (n < 0) return appendError(errno, path_);
  // A short write sets no errno, so ENOSPC is reported in its place.
  if (static_cast<size_t>(n) != text.size()) return appendError(ENOSPC, path_);
  // A failed sync returns an error and leaves the line uncounted, although its bytes were already
  // written.
  if (durability == Durability::Synced && ::fdatasync(fd_) != 0) return appendError(errno, path_);
  ++appended_;
  return {};
}

}  // namespace tovan
