// Crash-safe replacement of the state file, and keeping an unreadable state
// file aside so that a later save never destroys what the operator must see.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/result.h"

namespace tovan::dispatcher {

enum class ReplaceStep { None, Write, Rename };

struct ReplaceFailure {
  ReplaceStep step = ReplaceStep::None;  // None: the file was replaced
  Error error;
};

// Writes `data` to path + ".tmp" (mode 0644 before the umask, truncated if it
// exists), flushes it to disk, renames it over `path` and flushes the
// directory, so that after a crash at any instant the path holds either the
// previous or the new complete document.
ReplaceFailure replaceFileDurably(const std::string& path, std::string_view data);

// Moves `path` to an unused name beside it, "<path>.unreadable-<UTC time>"
// (with "-N" added when taken), and returns that name.
Result<std::string> moveAside(const std::string& path);

}  // namespace tovan::dispatcher
