// The `keycloak` group: identity-provider administration.
#include "keycloak/commands.h"

#include <memory>

#include "keycloak/add_user.h"

namespace tovan::keycloak {

namespace {

// Declares the group and its add-user command, whose flags fill one shared AddUserOptions that
// runAddUser turns into a kubectl call once the command line has been parsed.
constexpr const char* kAddUserLongHelp =
    R"(Create a Keycloak user with the given email address, enabling them to log in
via Google SSO.

The user is created with emailVerified=true and no password, so they
authenticate exclusively through Google.

This runs kcadm.sh inside the Keycloak pod via kubectl exec, so no local
credentials or port forwarding are required.

Examples:
  tovan keycloak add-user --email jane.doe@gmail.com
  tovan keycloak add-user --email jane.doe@gmail.com --first-name Jane --last-name Doe)";

void fillKeycloak(cli::Command& group) {
  auto& addUser = group.add({.use = "add-user",
                             .shortHelp = "Pre-register a Google account in Keycloak so it can log in via Google SSO",
                             .longHelp = kAddUserLongHelp});
  // Held by shared pointer because the flags and the run callback still use the options after
  // fillKeycloak has returned; a local object would dangle.
  auto opts = std::make_shared<AddUserOptions>();
  auto& flags = addUser.flags();
  // The empty default marks a missing address: runAddUser returns a usage error for it before
  // kubectl starts.
  flags.stringVar(opts, &AddUserOptions::email, "email", "", "Google account email address (required)");
  flags.stringVar(opts, &AddUserOptions::firstName, "first-name", "", "First name (optional)");
  flags.stringVar(opts, &AddUserOptions::lastName, "last-name", "", "Last name (optional)");
  // This default and the two below repeat the initializers in AddUserOptions, so change both
  // together.
  flags.stringVar(opts, &AddUserOptions::realm, "realm", "kube", "Keycloak realm to add the user to");
  // Namespace and workload become kubectl arguments of their own, while the realm is quoted into
  // the pod's shell line.
  flags.stringVar(opts, &AddUserOptions::ns, "namespace", "authentication", "Kubernetes namespace of the Keycloak pod");
  flags.stringVar(opts, &AddUserOptions::workload, "workload", "statefulset/keycloak",
                  "Workload to exec into (e.g. statefulset/keycloak, pod/keycloak-0)");
  addUser.setRun([opts](cli::Command&, const cli::Args&) { return runAddUser(*opts); });
}

}  // namespace

void registerCommands(cli::Command& root) {
  // Only the name and short help are registered here; fillKeycloak runs when the command line
  // reaches the group.
  root.addLazily({.use = "keycloak", .shortHelp = "Keycloak administration utilities"}, fillKeycloak);
}

}  // namespace tovan::keycloak
