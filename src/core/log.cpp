// The standard logger: timestamped lines to standard error, one write each.
#include "core/log.h"

#include <cerrno>
#include <ctime>
#include <mutex>
#include <unistd.h>

namespace tovan {

namespace {

std::mutex& logMutex() {
  static std::mutex m;
  return m;
}

// Never destroyed: tasks that outlive `main` may still log while the
// process ends.
std::function<void(std::string_view)>& logSink() {
  static auto* const sink = new std::function<void(std::string_view)>();
  return *sink;
}

void writeStderr(std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    line.remove_prefix(static_cast<size_t>(n));
  }
}

std::string prefixNow() {
  time_t now = time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  char buf[32];
  size_t n = strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return std::string(buf, n);
}

}  // namespace

void logLine(std::string_view text) {
  std::string line = prefixNow();
  line.append(text);
  if (line.back() != '\n') line += '\n';
  std::lock_guard lock(logMutex());
  if (logSink()) {
    logSink()(line);
  } else {
    writeStderr(line);
  }
}

void setLogSink(std::function<void(std::string_view line)> sink) {
  std::lock_guard lock(logMutex());
  logSink() = std::move(sink);
}

}  // namespace tovan
