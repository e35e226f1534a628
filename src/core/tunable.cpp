// Test seams for long timers, read from TOVAN_TEST_<NAME>.
#include "core/tunable.h"

#include <cstdlib>
#include <string>

#include "core/duration.h"

namespace tovan {

std::chrono::milliseconds tunableDuration(std::string_view name, std::chrono::milliseconds fallback) {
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
  const char* value = std::getenv(var.c_str());
  if (value == nullptr || *value == '\0') return fallback;
  auto parsed = parseDuration(value);
  if (!parsed.ok() || parsed->count() < 0) return fallback;
  return std::chrono::duration_cast<std::chrono::milliseconds>(*parsed);
}

}  // namespace tovan
