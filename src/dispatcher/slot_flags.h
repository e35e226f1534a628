// The --slot and --slot-token values of `dispatcher run`.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"
#include "core/result.h"
#include "dispatcher/records.h"

namespace tovan::dispatcher {

// "name=URL" values, split at the first "="; both parts non-empty. Error:
// "invalid --slot %q: expected name=URL"; the URL must be http or https and
// name a host ("invalid --slot %q: the URL ... (expected name=http://host:port)").
Result<std::vector<SlotConfig>> parseSlotFlags(const std::vector<std::string>& values);

// "name=token" values set the token of the named slot (of its last
// occurrence when a name repeats). Errors name the slot, never the token:
// "invalid --slot-token %q: expected name=token", "--slot-token %q: no --slot named %q".
Error applySlotTokens(std::vector<SlotConfig>& slots, const std::vector<std::string>& values);

// The "name=token" values of a secret file (see readSecretFile), one a line;
// blank lines and lines starting with "#" are skipped, white space around a
// line is dropped. Errors name the file, never a token.
Result<std::vector<std::string>> readSlotTokenFile(const std::string& path);

// The one token of a secret file, without surrounding white space; an empty
// file is an error.
Result<std::string> readTokenFile(const std::string& path);

}  // namespace tovan::dispatcher
