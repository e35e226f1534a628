// The environment a child process gets, and where its executable is looked
// up. Children (git, kubectl and its exec plugins, zstd, the Matrix admin
// tool) need none of this program's own secrets, and a PATH entry that is
// empty or relative names whatever directory the command runs in (a
// worktree an agent writes to), so neither reaches them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tovan {

// The program's own secret variables: FORGEJO_TOKEN, MATRIX_TOKEN,
// MATRIX_BOT_TOKEN, MATRIX_SYNC_TOKEN, SOURCEBOT_TOKEN, and any TOVAN_...
// variable whose name holds "TOKEN", "SECRET" or "PASSWORD".
bool isProgramSecretVariable(std::string_view name);

// The absolute directories of a PATH value, in order; empty and relative
// entries (".", "bin", "") are left out.
std::vector<std::string> absoluteSearchPath(std::string_view path);

// `environ` without the program's secret variables and with PATH reduced to
// its absolute entries, then the "NAME=value" entries of `extra` added (a
// later entry replaces an earlier one of the same name; an entry given here
// is passed even when its name is a secret one).
std::vector<std::string> childEnvironment(const std::vector<std::string>& extra);

}  // namespace tovan
