// Keeping an unreadable state file aside, so that a later save never
// destroys what the operator must see.
#pragma once

#include <string>

#include "core/error.h"
#include "core/result.h"

namespace tovan::dispatcher {

// Moves `path` to an unused name beside it, "<path>.unreadable-<UTC time>"
// (with "-N" added when taken), and returns that name.
Result<std::string> moveAside(const std::string& path);

}  // namespace tovan::dispatcher
