#include "core/settings.h"

#include <cstdlib>
#include <utility>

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

namespace {

// "host[:port]" of a base URL: the scheme and any path removed.
std::string authorityOf(std::string url) {
  if (auto scheme = url.find("://"); scheme != std::string::npos) url = url.substr(scheme + 3);
  return url.substr(0, url.find('/'));
}

// One Forgejo server, whichever of its two settings is given: the host is
// the URL's, or the URL is https:// and the host.
std::pair<std::string, std::string> forgejoHostAndURL() {
  const std::string host = fromEnv("TOVAN_FORGEJO_HOST", "");
  const std::string url = fromEnv("TOVAN_FORGEJO_URL", "");
  if (host.empty() && url.empty()) return {"forgejo.vemr.internal", "https://forgejo.vemr.internal"};
  if (host.empty()) return {authorityOf(url), url};
  if (url.empty()) return {host, "https://" + host};
  return {host, url};
}

}  // namespace

std::string settingsProblem() {
  const std::string host = fromEnv("TOVAN_FORGEJO_HOST", "");
  const std::string url = fromEnv("TOVAN_FORGEJO_URL", "");
  if (host.empty() || url.empty() || authorityOf(url) == host) return "";
  return "TOVAN_FORGEJO_URL (" + url + ") and TOVAN_FORGEJO_HOST (" + host +
         ") name different Forgejo servers: set only one of them (the other follows), or make them agree";
}

const Settings& settings() {
  // Never destroyed, for tasks that outlive `main`.
  static const auto forgejo = forgejoHostAndURL();
  static const Settings& s = *new Settings{
      forgejo.first,
      forgejo.second,
      fromEnv("TOVAN_RELAY_URL", "http://relay.vemr.internal:8080"),
      fromEnv("TOVAN_MATRIX_HOMESERVER", "https://matrix.vemr.internal"),
      fromEnv("TOVAN_MATRIX_SERVER_NAME", "vemr.internal"),
      fromEnv("TOVAN_SOURCEBOT_HOST", "sourcebot.vemr.internal"),
      fromEnv("TOVAN_EMAIL_DOMAIN", "vemr.internal"),
      fromEnv("TOVAN_REPO", ""),
  };
  return s;
}

}  // namespace tovan
