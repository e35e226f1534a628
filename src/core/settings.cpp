/*
 * Fills one process-wide set of host names and URLs from environment variables, each with a
 * built-in default, and returns that same object on every call.
 */
#include "core/settings.h"

#include <cstdlib>

namespace tovan {

namespace {

// A variable set to the empty string also yields the fallback.
std::string fromEnv(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? std::string(v) : std::string(fallback);
}

}  // namespace

std::string getEnv(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? std::string(v) : std::string();
}

// The initialisers are positional, so their order must match the fields of Settings.
const Settings& settings() {
  // Never destroyed, for tasks that outlive `main`.
  static const Settings& s = *new Settings{
      fromEnv("TOVAN_FORGEJO_HOST", "forgejo.vemr.internal"),
      fromEnv("TOVAN_FORGEJO_URL", "https://forgejo.vemr.internal"),
      fromEnv("TOVAN_RELAY_URL", "http://relay.vemr.internal:8080"),
      fromEnv("TOVAN_MATRIX_HOMESERVER", "https://matrix.vemr.internal"),
      fromEnv("TOVAN_MATRIX_SERVER_NAME", "vemr.internal"),
      fromEnv("TOVAN_SOURCEBOT_HOST", "sourcebot.vemr.internal"),
      fromEnv("TOVAN_EMAIL_DOMAIN", "vemr.internal"),
  };
  return s;
}

}  // namespace tovan
