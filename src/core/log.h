// The standard logger: each call writes one line with a local
// "YYYY/MM/DD HH:MM:SS " prefix to standard error (or to a sink set by
// tests), safely from many threads.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tovan {

// Writes prefix + text + "\n" (no second line feed when text already ends
// with one) as one write.
void logLine(std::string_view text);

template <class... Args>
void logf(fmt::format_string<Args...> format, Args&&... args) {
  logLine(fmt::format(format, std::forward<Args>(args)...));
}

// Replaces the destination of log lines (the full line, prefix and line feed
// included); an empty function restores standard error. For tests.
void setLogSink(std::function<void(std::string_view line)> sink);

}  // namespace tovan
