// Deployment settings: the defaults that name hosts of the deployment. Each
// can be overridden by an environment variable, so a deployment never needs a
// rebuild; flag defaults shown in help are these effective values.
#pragma once

#include <string>

namespace tovan {

struct Settings {
  std::string forgejoHost;       // TOVAN_FORGEJO_HOST, else the host of TOVAN_FORGEJO_URL
  std::string forgejoURL;        // TOVAN_FORGEJO_URL, else https:// and TOVAN_FORGEJO_HOST
  std::string relayURL;          // TOVAN_RELAY_URL
  std::string matrixHomeserver;  // TOVAN_MATRIX_HOMESERVER
  std::string matrixServerName;  // TOVAN_MATRIX_SERVER_NAME
  std::string sourcebotHost;     // TOVAN_SOURCEBOT_HOST
  std::string emailDomain;       // TOVAN_EMAIL_DOMAIN
  std::string repo;              // TOVAN_REPO; empty: each command's own default
};

// Read once, on first use.
const Settings& settings();

// TOVAN_REPO when set, else the command's own default.
inline std::string repositorySettingOr(const char* fallback) {
  return settings().repo.empty() ? std::string(fallback) : settings().repo;
}

// What makes the settings contradict each other (TOVAN_FORGEJO_URL and
// TOVAN_FORGEJO_HOST naming different servers), or "" when nothing does.
std::string settingsProblem();

// The environment variable's value, or "" when unset.
std::string getEnv(const char* name);

}  // namespace tovan
