// Slot identity derived from the working directory, and the host's LAN address.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The N of a directory name "tovan-slot-N" (spaces and a sign may precede
// the digits; anything after them is ignored), when N >= 1 and the port
// 19998 + N fits in 64 bits; nullopt otherwise.
std::optional<int64_t> slotNumberFromName(std::string_view directoryName);

// One address of one network interface, as the operating system lists them.
struct InterfaceAddress {
  std::string interfaceName;
  unsigned flags = 0;        // the interface's IFF_* flags (IFF_UP, IFF_LOOPBACK, ...)
  std::vector<uint8_t> ip;   // 4 or 16 bytes; empty for a non-IP (link-layer) entry
};

// The address lanIP picks from a listing: interfaces in order of first
// appearance, each interface's addresses in listed order, skipping interfaces
// that are down or loopback, loopback addresses, and IPv6 addresses that are
// not IPv4-mapped. Dotted-decimal text, or "no non-loopback IPv4 address found".
Result<std::string> selectLanIP(const std::vector<InterfaceAddress>& addresses);

}  // namespace tovan
