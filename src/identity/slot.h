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

// The highest slot number: its port 19998 + N is the highest TCP port.
inline constexpr int64_t kMaxSlotNumber = 65535 - 19998;

// The innermost directory of `path` named "tovan-slot-N", nullopt when no
// directory is; an error when the innermost directory that begins with
// "tovan-slot-" is not such a name ("tovan-slot-01", "tovan-slot-3.bak"),
// for which err.is(std::errc::invalid_argument) holds.
Result<std::optional<SlotInfo>> findSlot(std::string_view path);

// findSlot, with no slot an error too:
// "not inside a tovan-slot-N worktree (current path: <path>)".
Result<SlotInfo> slotInfoFromPath(std::string_view path);

// slotInfoFromPath of the working directory ($PWD when it names the same
// directory). Error: "getting working directory: <cause>" or the above.
Result<SlotInfo> currentSlotInfo();
// findSlot of the working directory.
Result<std::optional<SlotInfo>> findCurrentSlot();

// The first IPv4 address of an up, non-loopback interface.
// Error: "no non-loopback IPv4 address found".
Result<std::string> lanIP();

// The N of a directory name that is exactly "tovan-slot-N", N decimal
// without sign or leading zero, from 1 to kMaxSlotNumber; nullopt otherwise.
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
