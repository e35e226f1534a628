// The flags of `dispatcher run`, public so that `tovan doctor dispatcher`
// takes exactly the same command line as the service it checks.
#pragma once

#include <memory>

#include "cli/command.h"
#include "dispatcher/run_command.h"

namespace tovan::dispatcher {

// Adds every flag of `dispatcher run`, in its order, bound to `options`.
void addRunFlags(cli::FlagSet& f, const std::shared_ptr<RunOptions>& o);

}  // namespace tovan::dispatcher
