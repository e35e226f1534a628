// The fleet secret: the key shared by every tovan host (relay, dispatcher,
// listeners) that signs the calls between them. It is never shown, logged
// or put into an error message.
#pragma once

#include <string>

#include "core/result.h"

namespace tovan {

// TOVAN_FLEET_SECRET, else the file ~/.config/tovan/fleet-secret (its
// surrounding white space removed); empty when neither is set. The file
// must be a regular file that nobody but its owner may read or write (mode
// 0600 or stricter); any other is an error naming the path and why.
Result<std::string> loadFleetSecret();

// Where loadFleetSecret looks for the file; empty when HOME is not set.
std::string fleetSecretPath();

// What to do to give this host its fleet secret: "set TOVAN_FLEET_SECRET or
// write it to <path> (mode 0600)", or, without HOME, that only the variable
// can.
std::string whereTheFleetSecretGoes();

// Any secret file (the relay's webhook secret) read under core's rules for
// secret files (core/file.h), its surrounding white space removed; empty
// when the file does not exist.
Result<std::string> readOptionalSecretFile(const std::string& path);

}  // namespace tovan
