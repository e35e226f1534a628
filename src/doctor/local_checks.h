// The doctor's checks of this host alone: files that hold secrets, the
// state file a service keeps, the fleet secret, settings that disagree.
#pragma once

#include <optional>
#include <string>

#include "doctor/report.h"

namespace tovan::doctor {

// A file that holds a token or secret: present, a regular file, mode 0600
// (nobody but its owner may read or write it), owned by the account running
// the check, not empty. Its contents without surrounding white space when
// the service could use it.
std::optional<std::string> checkSecretFile(Report& report, const std::string& subject, const std::string& path);

// The fleet secret as the services find it (TOVAN_FLEET_SECRET, else
// ~/.config/tovan/fleet-secret, checked as a secret file). Empty when there
// is none; nullopt when it is unusable (the service would not start).
std::optional<std::string> checkFleetSecret(Report& report);

// A state file the service restores and replaces: absent (made at the first
// save) or a regular file of this account that group and others may not
// write, in a directory this account may write.
void checkStateFile(Report& report, const std::string& subject, const std::string& path);

// TOVAN_FORGEJO_URL and TOVAN_FORGEJO_HOST, when both are set, name the same server.
void checkForgejoSettings(Report& report);

}  // namespace tovan::doctor
