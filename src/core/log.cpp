// The standard logger: lines of one shape to standard error, one write each.
#include "core/log.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <unistd.h>

#include "core/json.h"

namespace tovan {

namespace {

// Guards both the sink and the settings. It is not recursive, so a function holding it must
// release it before calling another that locks, and a sink, which runs under it, must not log.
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

// Read and written only under logMutex(); callers copy out what they need.
LogSettings& settings() {
  static auto* const s = new LogSettings();
  return *s;
}

// Kept apart from settings() so that logEnabled can turn a line away without taking the lock.
std::atomic<int> minimumLevel{static_cast<int>(LogLevel::Info)};

void writeStderr(std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report it
    }
    // write may accept only part of the line: if 60 of 100 bytes went out, the loop goes on with
    // the other 40.
    line.remove_prefix(static_cast<size_t>(n));
  }
}

std::string_view levelName(LogLevel level) {
  switch (level) {
    case LogLevel::Debug: return "debug";
    case LogLevel::Info: return "info";
    case LogLevel::Warn: return "warn";
    case LogLevel::Error: return "error";
  }
  return "info";
}

// RFC 3339 in UTC with milliseconds: 2027-01-02T03:04:05.678Z
std::string timeNow() {
  const auto now = std::chrono::system_clock::now();
  const time_t secs = std::chrono::system_clock::to_time_t(now);
  // The remainder is the millisecond within the second, padded to three digits below: 7 is written
  // as 007.
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char buf[32];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return fmt::format("{}.{:03}Z", std::string_view(buf, n), ms);
}

// A message or value never starts a line of its own.
std::string oneLine(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  // Trailing breaks are dropped, inner ones become spaces: "a\nb\n" gives "a b".
  std::string out(text);
  for (char& c : out) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return out;
}

// A value stays bare unless it is empty or holds a space, control character, quote, equals sign or
// backslash. So abc stays abc, while an empty value becomes "" and a tab inside becomes \x09. The
// bytes are read as unsigned because UTF-8 bytes could otherwise be negative and pass for control
// characters.
std::string textValue(std::string_view value) {
  bool plain = !value.empty();
  for (unsigned char c : value) {
    if (c <= 0x20 || c == '"' || c == '=' || c == '\\' || c == 0x7f) plain = false;
  }
  if (plain) return std::string(value);
  std::string out = "\"";
  for (unsigned char c : value) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string render(const LogSettings& s, LogLevel level, std::string_view component, std::string_view message,
                   const LogFields& fields) {
  const std::string_view comp = component.empty() ? std::string_view(s.component) : component;
  if (s.format == LogFormat::Json) {
    OrderedJson line = OrderedJson::object();
    if (s.timestamps) line["time"] = timeNow();
    line["level"] = levelName(level);
    line["component"] = comp;
    line["message"] = oneLine(message);
    for (const auto& f : fields) {
      // The shape's own keys are never replaced by a field.
      if (f.key == "time" || f.key == "level" || f.key == "component" || f.key == "message") continue;
      // A repeated key keeps its first place and takes the last value; the text format writes
      // both.
      line[f.key] = f.value;
    }
    // Invalid UTF-8 is replaced because dump would otherwise throw; the indent of -1 keeps the
    // record on one line.
    return line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
  }
  std::string out;
  if (s.timestamps) out += timeNow() + " ";
  out += levelName(level);
  out += ' ';
  out += comp;
  out += ": ";
  out += oneLine(message);
  for (const auto& f : fields) {
    out += ' ';
    out += f.key;
    out += '=';
    out += textValue(f.value);
  }
  return out + "\n";
}

// The lock is held through the output, so lines from different threads do not mix and the sink
// cannot be swapped during its call.
void emit(const std::string& line) {
  std::lock_guard lock(logMutex());
  if (logSink()) {
    logSink()(line);
  } else {
    writeStderr(line);
  }
}

// The components of the older lines' prefixes.
bool isComponent(std::string_view prefix, std::string_view configured) {
  static constexpr std::string_view kKnown[] = {"dispatcher", "relay", "wakeup", "matrix sync"};
  for (auto known : kKnown) {
    if (prefix == known) return true;
  }
  // Without the empty check, a text starting with ": " would match an unset component.
  return !configured.empty() && prefix == configured;
}

bool startsWith(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

// Names are case-sensitive and an empty one selects the default. Nothing takes effect until the
// result goes to configureLog.
Result<LogSettings> logSettingsFrom(std::string_view level, std::string_view format, std::string component) {
  LogSettings s;
  s.component = std::move(component);
  if (level == "debug") {
    s.level = LogLevel::Debug;
  } else if (level == "info" || level.empty()) {
    s.level = LogLevel::Info;
  } else if (level == "warn") {
    s.level = LogLevel::Warn;
  } else if (level == "error") {
    s.level = LogLevel::Error;
  } else {
    return Error::make(fmt::format("invalid --log-level \"{}\": use debug, info, warn or error", level));
  }
  if (format == "text" || format.empty()) {
    s.format = LogFormat::Text;
  } else if (format == "json") {
    s.format = LogFormat::Json;
  } else {
    return Error::make(fmt::format("invalid --log-format \"{}\": use text or json", format));
  }
  const char* journal = std::getenv("JOURNAL_STREAM");
  // systemd sets this variable for services whose output goes to the journal, which stamps each
  // entry itself.
  s.timestamps = journal == nullptr || *journal == '\0';
  return s;
}

void configureLog(const LogSettings& s) {
  std::lock_guard lock(logMutex());
  settings() = s;
  // Set under the same lock, so concurrent calls cannot leave one call's level with another's
  // settings.
  minimumLevel = static_cast<int>(s.level);
}

// Relies on LogLevel's values rising with severity.
bool logEnabled(LogLevel level) { return static_cast<int>(level) >= minimumLevel.load(); }

void logAt(LogLevel level, std::string_view component, std::string_view message, const LogFields& fields) {
  if (!logEnabled(level)) return;
  // Works on a copy, since emit takes the same lock again and rendering need not hold up other
  // threads.
  LogSettings s;
  {
    std::lock_guard lock(logMutex());
    s = settings();
  }
  emit(render(s, level, component, message, fields));
}

// Guesses from case-sensitive wording and yields only Warn or Info. The space in " error" means
// that "error: x" at the very start stays Info, while "read error" is Warn.
static LogLevel inferredLevel(std::string_view message) {
  if (startsWith(message, "warning") || startsWith(message, "WARNING") || startsWith(message, "refusing") ||
      message.find("failed") != std::string_view::npos || message.find(" error") != std::string_view::npos ||
      message.find("unreachable") != std::string_view::npos) {
    return LogLevel::Warn;
  }
  return LogLevel::Info;
}

void logLine(std::string_view text) {
  std::string configured;
  {
    std::lock_guard lock(logMutex());
    configured = settings().component;
  }
  logAs(configured, text);
}

void logAs(std::string_view component, std::string_view text) {
  std::string_view message = text;
  // "relay: connection failed" is logged under relay as "connection failed", at Warn. With an
  // unknown prefix, as in "note: x", the text stays whole under the given component. The level is
  // inferred after the cut, so "relay: warning ..." still counts as starting with "warning".
  if (auto colon = text.find(": "); colon != std::string_view::npos && isComponent(text.substr(0, colon), component)) {
    component = text.substr(0, colon);
    message = text.substr(colon + 2);
  }
  logAt(inferredLevel(message), component, message);
}

// An empty function brings back standard error, as emit tests for one.
void setLogSink(std::function<void(std::string_view line)> sink) {
  std::lock_guard lock(logMutex());
  logSink() = std::move(sink);
}

}  // namespace tovan
