// The flags of `agent wakeup`, public so that `tovan doctor slot` takes
// exactly the same command line as the listener it checks.
#pragma once

#include <memory>

#include "agent/wakeup_command.h"
#include "cli/command.h"

namespace tovan::agent {

// Adds every flag of `agent wakeup`, in its order, bound to `options`.
void addWakeupFlags(cli::FlagSet& f, const std::shared_ptr<WakeupOptions>& o);

// The parsed options with which of --slot, --port and --log-file the
// command line gave.
WakeupOptions givenWakeupOptions(cli::Command& cmd, const WakeupOptions& parsed);

}  // namespace tovan::agent
