// The flags of `relay run`, public so that `tovan doctor relay` takes
// exactly the same command line as the service it checks.
#pragma once

#include <memory>

#include "cli/command.h"
#include "relay/run_command.h"

namespace tovan::relay {

// Adds every flag of `relay run`, in its order, bound to `options`.
void addRunFlags(cli::FlagSet& f, const std::shared_ptr<RunOptions>& o);

}  // namespace tovan::relay
