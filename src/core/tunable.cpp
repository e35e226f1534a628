// Test seams for long timers, read from TOVAN_TEST_<NAME>.
#include "core/tunable.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/duration.h"

namespace tovan {

namespace {

// Turns a tunable's name into an environment variable, reads it, and parses the text as a duration
// or a decimal count. Both parsers share this lookup and give the caller's fallback when the
// variable is unset, empty or malformed. "relay-refresh" reads TOVAN_TEST_RELAY_REFRESH.
const char* tunableValue(std::string_view name) {
  std::string var = "TOVAN_TEST_";
  for (char c : name) {
    if (c == '-' || c == '.') {
      var += '_';
    } else if (c >= 'a' && c <= 'z') {
      var += static_cast<char>(c - 'a' + 'A');
    } else {
      var += c;
    }
  }
  return std::getenv(var.c_str());
}

}  // namespace

std::chrono::milliseconds tunableDuration(std::string_view name, std::chrono::milliseconds fallback) {
  const char* value = tunableValue(name);
  if (value == nullptr || *value == '\0') return fallback;
  auto parsed = parseDuration(value);
  // A negative duration gives the fallback, while zero is accepted.
  if (!parsed.ok() || parsed->count() < 0) return fallback;
  return std::chrono::duration_cast<std::chrono::milliseconds>(*parsed);
}

size_t tunableCount(std::string_view name, size_t fallback) {
  const char* value = tunableValue(name);
  if (value == nullptr || *value == '\0') return fallback;
  size_t parsed = 0;
  const char* end = value + std::strlen(value);
  // Parsing stops at the first non-digit, so "12x" leaves ptr before end; overflow sets ec.
  auto [ptr, ec] = std::from_chars(value, end, parsed);
  if (ec != std::errc() || ptr != end) return fallback;
  return parsed;
}

}  // namespace tovan
