// The listener runs as the account that owns its worktree: the WAKEUP file
// it creates, and every line in it, must belong to the agent that reads
// them. Started as root in a worktree another account owns (a unit without
// User=), it refuses and says how to set the account.
#pragma once

#include <string>
#include <sys/types.h>

#include "core/error.h"

namespace tovan::agent {

// Nothing unless `euid` is 0 and `worktree` belongs to another account.
// Error: "refusing to run as root in <dir>, which belongs to <user> (uid N):
// the WAKEUP file must belong to the agent's account; run the listener as
// <user> (for the unit: systemctl edit <unit>, then [Service] User=<user>)".
Error checkWorktreeOwner(uid_t euid, const std::string& worktree, const std::string& slot);

}  // namespace tovan::agent
