// The `keycloak` group: identity-provider administration.
#include "keycloak/commands.h"

namespace tovan::keycloak {

void registerCommands(cli::Command& root) {
  auto& group = root.add({.use = "keycloak", .shortHelp = "Keycloak administration utilities"});
  auto& addUser = group.add({.use = "add-user",
                             .shortHelp = "Pre-register a Google account in Keycloak so it can log in via Google SSO"});
  addUser.setRun(cli::notImplemented());
}

}  // namespace tovan::keycloak
