// Loading the fleet secret from the environment or a private file.
#include "identity/fleet_secret.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "core/file.h"
#include "core/settings.h"

namespace tovan {

namespace {

std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

}  // namespace

std::string fleetSecretPath() { return getEnv("HOME") + "/.config/tovan/fleet-secret"; }

Result<std::string> readSecretFile(const std::string& path) {
  // Owner, link and write checks; the read permission is checked below.
  auto bytes = readOwnFile(path);
  if (!bytes) {
    if (bytes.error().is(std::errc::no_such_file_or_directory)) return std::string();
    return bytes.error();
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
    return Error::make(fmt::format("{} may be read by group or others (mode {:04o}); make it 0600", path,
                                   st.st_mode & 07777));
  }
  return trimmed(*bytes);
}

Result<std::string> loadFleetSecret() {
  if (std::string env = getEnv("TOVAN_FLEET_SECRET"); !env.empty()) return trimmed(env);
  auto secret = readSecretFile(fleetSecretPath());
  if (!secret) return Error::wrap("reading the fleet secret", secret.error());
  return secret;
}

}  // namespace tovan
