// Loading the fleet secret from the environment or a private file.
#include "identity/fleet_secret.h"

#include "core/file.h"
#include "core/settings.h"

namespace tovan {

namespace {

// Text that is all white space comes out empty, which callers read as no secret. For "  ab\r\n"
// first is 2 and last is 3, so substr(2, 2) gives "ab".
std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

}  // namespace

std::string fleetSecretPath() {
  const std::string home = getEnv("HOME");
  return home.empty() ? std::string() : home + "/.config/tovan/fleet-secret";
}

std::string whereTheFleetSecretGoes() {
  const std::string path = fleetSecretPath();
  if (path.empty()) {
    return "set TOVAN_FLEET_SECRET (HOME is not set, as in a unit without User=, so there is no "
           "~/.config/tovan/fleet-secret to read)";
  }
  return "set TOVAN_FLEET_SECRET or write it to " + path + " (mode 0600)";
}

Result<std::string> readOptionalSecretFile(const std::string& path) {
  auto bytes = readSecretFile(path);
  if (!bytes) {
    // Only a missing file counts as "no secret". Every other read error goes up to the caller, so
    // a secret that is present but refused is not mistaken for one that was never set.
    if (bytes.error().is(std::errc::no_such_file_or_directory)) return std::string();
    return bytes.error();
  }
  return trimmed(*bytes);
}

Result<std::string> loadFleetSecret() {
  // A variable that is set and not empty decides the matter: the file is then not opened, so an
  // error in it cannot get in the way.
  if (std::string env = getEnv("TOVAN_FLEET_SECRET"); !env.empty()) return trimmed(env);
  const std::string path = fleetSecretPath();
  if (path.empty()) return std::string();  // no home: only the variable can give it
  auto secret = readOptionalSecretFile(path);
  if (!secret) return Error::wrap("reading the fleet secret", secret.error());
  return secret;
}

}  // namespace tovan
