// Slot identity derived from the working directory, and the host's LAN address.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tovan {

struct SlotInfo {
  std::string name;  // the whole matching directory name, e.g. "tovan-slot-3"
  int64_t port = 0;  // 19998 + N
};

// The innermost directory of `path` named "tovan-slot-N" (N >= 1).
// Error: "not inside a tovan-slot-N worktree (current path: <path>)".
Result<SlotInfo> slotInfoFromPath(std::string_view path);

// slotInfoFromPath of the working directory ($PWD when it names the same
// directory). Error: "getting working directory: <cause>" or the above.
Result<SlotInfo> currentSlotInfo();

// The first IPv4 address of an up, non-loopback interface.
// Error: "no non-loopback IPv4 address found".
Result<std::string> lanIP();

}  // namespace tovan
