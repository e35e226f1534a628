// Loading the fleet secret from the environment or a private file.
#include "identity/fleet_secret.h"

#include "core/file.h"
#include "core/settings.h"

namespace tovan {

namespace {

// Takes the secret from the environment first and from a private file second, trimming both so
// that a newline at the end of the text does not become part of the key.
std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

}  // namespace

std::string fleetSecretPath() { return getEnv("HOME") + "/.config/tovan/fleet-secret"; }

Result<std::string> readOptionalSecretFile(const std::string& path) {
  auto bytes = readSecretFile(path);
  if (!bytes) {
    // Only absence becomes an empty string; any other failure stays an error, so that an
    // unreadable file is not mistaken for having no secret.
    if (bytes.error().is(std::errc::no_such_file_or_directory)) return std::string();
    return bytes.error();
  }
  return trimmed(*bytes);
}

Result<std::string> loadFleetSecret() {
  if (std::string env = getEnv("TOVAN_FLEET_SECRET"); !env.empty()) return trimmed(env);
  auto secret = readOptionalSecretFile(fleetSecretPath());
  if (!secret) return Error::wrap("reading the fleet secret", secret.error());
  return secret;
}

}  // namespace tovan
