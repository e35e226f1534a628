// The per-user credentials file: one saved identity per slot name (and
// "tovan-dispatcher"), read fresh on every call, saved with a merging
// read-modify-write under a process-wide lock.
#pragma once

#include <map>
#include <string>

#include "core/error.h"
#include "core/result.h"

namespace tovan {

struct SlotCredentials {
  std::string forgejoToken;     // "forgejo_token"
  std::string forgejoUsername;  // "forgejo_username"
  std::string matrixToken;      // "matrix_token"
  std::string matrixMXID;       // "matrix_mxid"
};

using CredentialsMap = std::map<std::string, SlotCredentials>;

inline constexpr const char* kDispatcherCredentialsKey = "tovan-dispatcher";

// $TOVAN_CREDENTIALS_PATH, else ~/.config/tovan/credentials.json.
std::string credentialsPath();

// Missing file: empty map. Unparsable or empty file: "parsing <path>: <cause>".
Result<CredentialsMap> loadAllCredentials();

// Merges the non-empty arguments into the entry under `key` and rewrites the
// file atomically (0600 file in a 0700 directory). An existing file keeps
// only its owner's mode bits; a symbolic link is kept and the file it leads
// to is replaced in that file's directory; a directory that other users can
// enter is named in a warning on standard error. A file that does not parse
// is never overwritten.
Error saveSlotCredentials(const std::string& key, const std::string& forgejoToken,
                          const std::string& forgejoUsername, const std::string& matrixToken,
                          const std::string& matrixMXID);

}  // namespace tovan
