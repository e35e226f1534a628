// The standard logger of the services: one line per call, written in one
// write to standard error (or to a sink set by tests), safely from many
// threads. A line has a level, a component, a message and key=value fields:
//
//   text: [<RFC 3339 time> ]<level> <component>: <message>[ key=value...]
//   json: {"time":...,"level":...,"component":...,"message":...,"<key>":...}
//
// The time is left out when the journal is the output (JOURNAL_STREAM set):
// it stamps every line itself. Values with spaces, quotes or control
// characters are quoted in the text form. Never put a token, a secret, a
// comment's text or an issue's title in a line.
//
//   logInfo("relay", "listening", {{"port", "8080"}});
//   logf("relay: listening on :{}", port);   // the older form: the component is
//                                             // the text before the first ": "
#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/result.h"

namespace tovan {

enum class LogLevel { Debug, Info, Warn, Error };
enum class LogFormat { Text, Json };

struct LogField {
  std::string key;
  std::string value;
};
using LogFields = std::vector<LogField>;

struct LogSettings {
  LogLevel level = LogLevel::Info;
  LogFormat format = LogFormat::Text;
  bool timestamps = true;           // false under the journal
  std::string component = "tovan";  // for lines that name none
};

// The settings of a service from its flags ("debug|info|warn|error",
// "text|json") and the environment (JOURNAL_STREAM).
Result<LogSettings> logSettingsFrom(std::string_view level, std::string_view format, std::string component);
// Applies to every later line of the process.
void configureLog(const LogSettings& settings);

bool logEnabled(LogLevel level);
void logAt(LogLevel level, std::string_view component, std::string_view message, const LogFields& fields = {});
inline void logDebug(std::string_view c, std::string_view m, const LogFields& f = {}) { logAt(LogLevel::Debug, c, m, f); }
inline void logInfo(std::string_view c, std::string_view m, const LogFields& f = {}) { logAt(LogLevel::Info, c, m, f); }
inline void logWarn(std::string_view c, std::string_view m, const LogFields& f = {}) { logAt(LogLevel::Warn, c, m, f); }
inline void logError(std::string_view c, std::string_view m, const LogFields& f = {}) { logAt(LogLevel::Error, c, m, f); }

// A line in the older form "<component>: <message>": the component is the
// text before the first ": " when it names one ("dispatcher", "relay",
// "wakeup", "matrix sync" or the configured one), else the configured one.
// The level is warn for a message that begins with "warning"/"WARNING" or
// "refusing", or says "failed", " error" or "unreachable"; info otherwise.
void logLine(std::string_view text);
// The same with `component` in place of the configured one.
void logAs(std::string_view component, std::string_view text);

template <class... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  logLine(fmt::format(format, std::forward<Args>(args)...));
}

// Replaces the destination of log lines (the full line, line feed
// included); an empty function restores standard error. For tests.
void setLogSink(std::function<void(std::string_view line)> sink);

}  // namespace tovan
