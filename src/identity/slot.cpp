// Slot identity from the working directory ("tovan-slot-N" -> port 19998 + N)
// and the host's LAN address, from which listeners build their relay URLs.
#include "identity/slot.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <ifaddrs.h>
#include <limits>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>

#include "core/quote.h"
#include "identity/os_error.h"
#include "identity/path_syntax.h"

namespace tovan {

namespace {

// Finds the slot a path lies in by walking from its innermost directory outwards, and picks the
// host's LAN IPv4 address. currentSlotInfo and findCurrentSlot both start from workingDirectory
// and end in findSlot; they differ in whether having no slot is an error. lanIP copies the
// system's list into InterfaceAddress records and leaves the choice to selectLanIP, which makes no
// system calls and works on any listing.
constexpr std::string_view kSlotPrefix = "tovan-slot-";
constexpr int64_t kPortBase = 19998;

}  // namespace

std::optional<int64_t> slotNumberFromName(std::string_view name) {
  if (name.substr(0, kSlotPrefix.size()) != kSlotPrefix) return std::nullopt;
  // In range because the prefix has just matched; a bare "tovan-slot-" leaves no digits and is
  // refused below.
  std::string_view digits = name.substr(kSlotPrefix.size());
  // Exactly one spelling per slot: decimal digits, no sign, no leading zero,
  // nothing after them, so "tovan-slot-01" or "tovan-slot-3.bak" never pass
  // for slot 1 or 3 and two directories never share a port.
  if (digits.empty() || digits.size() > 5 || digits.front() == '0') return std::nullopt;
  // At most five digits get here, so n stays at or below 99999 and cannot overflow.
  int64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  // The limit is 45537, which gives port 65535; "tovan-slot-45538" is refused.
  if (n > kMaxSlotNumber) return std::nullopt;
  return n;
}

Result<std::optional<SlotInfo>> findSlot(std::string_view path) {
  std::string current(path);
  for (;;) {
    std::string element = baseName(current);
    if (auto number = slotNumberFromName(element)) {
      // "tovan-slot-3" gives port 19998 + 3 = 20001.
      return std::optional<SlotInfo>(SlotInfo{element, kPortBase + *number});
    }
    // A malformed slot name ends the search instead of being passed over:
    // "/tovan-slot-2/tovan-slot-03" is an error, not slot 2.
    if (element.substr(0, kSlotPrefix.size()) == kSlotPrefix) {
      return Error::system(std::make_error_code(std::errc::invalid_argument),
                           quote(element) + " is not a slot directory name: expected tovan-slot-N with N from 1 to " +
                               std::to_string(kMaxSlotNumber) + " written without leading zeros (current path: " +
                               std::string(path) + ")");
    }
    std::string parent = dirName(current);
    // "/" and "." are their own parents, so both absolute and relative paths end here: "a/b" goes
    // to "a", then ".", then stops.
    if (parent == current) break;
    current = std::move(parent);
  }
  return std::optional<SlotInfo>();
}

Result<SlotInfo> slotInfoFromPath(std::string_view path) {
  auto found = findSlot(path);
  if (!found) return found.error();
  if (!*found) return Error::make("not inside a tovan-slot-N worktree (current path: " + std::string(path) + ")");
  // The outer Result carries a malformed name, the inner optional a missing slot; both have been
  // ruled out here.
  return **found;
}

namespace {

// The working directory, preferring $PWD when it names the same directory so
// that a worktree reached through a symbolic link keeps the link's name.
Result<std::string> workingDirectory() {
  const char* pwd = std::getenv("PWD");
  if (pwd != nullptr && pwd[0] == '/') {
    struct stat viaPwd {};
    struct stat viaDot {};
    // $PWD is only an environment variable and may be out of date, so it counts only when device
    // and inode match those of ".".
    if (::stat(pwd, &viaPwd) == 0 && ::stat(".", &viaDot) == 0 && viaPwd.st_dev == viaDot.st_dev &&
        viaPwd.st_ino == viaDot.st_ino) {
      return std::string(pwd);
    }
  }
  std::string buffer(256, '\0');
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
      // Cuts the string at getcwd's terminator; otherwise the unused NUL bytes of the buffer would
      // stay part of the path.
      buffer.resize(std::strlen(buffer.c_str()));
      return buffer;
    }
    // ERANGE means the buffer is too small, so it doubles from 256 to 512 and so on; other errors
    // end the loop.
    if (errno != ERANGE) return osError("getwd", "", errno);
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace

Result<SlotInfo> currentSlotInfo() {
  auto dir = workingDirectory();
  if (!dir) return Error::wrap("getting working directory", dir.error());
  return slotInfoFromPath(*dir);
}

Result<std::optional<SlotInfo>> findCurrentSlot() {
  auto dir = workingDirectory();
  if (!dir) return Error::wrap("getting working directory", dir.error());
  return findSlot(*dir);
}

Result<std::string> selectLanIP(const std::vector<InterfaceAddress>& addresses) {
  // Interfaces in the order they first appear; each one's addresses in order.
  std::vector<std::string_view> interfaceOrder;
  for (const auto& entry : addresses) {
    bool seen = false;
    for (auto name : interfaceOrder) seen = seen || name == entry.interfaceName;
    // The views point into `addresses`, which must stay unchanged while they are in use.
    if (!seen) interfaceOrder.push_back(entry.interfaceName);
  }

  for (auto name : interfaceOrder) {
    for (const auto& entry : addresses) {
      // Grouping by interface matters when a listing interleaves them: with eth0 IPv6, wlan0 IPv4,
      // eth0 IPv4, the eth0 address is chosen although wlan0's comes earlier.
      if (entry.interfaceName != name) continue;
      if ((entry.flags & IFF_UP) == 0 || (entry.flags & IFF_LOOPBACK) != 0) continue;

      std::array<uint8_t, 4> v4{};
      if (entry.ip.size() == 4) {
        std::memcpy(v4.data(), entry.ip.data(), 4);
      } else if (entry.ip.size() == 16) {
        static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        if (std::memcmp(entry.ip.data(), kMappedPrefix, sizeof kMappedPrefix) != 0) continue;
        std::memcpy(v4.data(), entry.ip.data() + 12, 4);
      } else {
        continue;  // link-layer or unknown kind of address
      }
      if (v4[0] == 127) continue;  // loopback range 127.0.0.0/8

      return std::to_string(v4[0]) + "." + std::to_string(v4[1]) + "." + std::to_string(v4[2]) +
             "." + std::to_string(v4[3]);
    }
  }
  return Error::make("no non-loopback IPv4 address found");
}

Result<std::string> lanIP() {
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return osError("getifaddrs", "", errno);

  std::vector<InterfaceAddress> addresses;
  for (struct ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    InterfaceAddress entry;
    // Copied into a std::string, because the system's name goes away with freeifaddrs.
    entry.interfaceName = it->ifa_name != nullptr ? it->ifa_name : "";
    entry.flags = it->ifa_flags;
    if (it->ifa_addr != nullptr) {
      if (it->ifa_addr->sa_family == AF_INET) {
        const auto* sin = reinterpret_cast<const struct sockaddr_in*>(it->ifa_addr);
        const auto* bytes = reinterpret_cast<const uint8_t*>(&sin->sin_addr);
        // sin_addr is in network byte order, so the bytes are already in the order they are
        // written: 192 first for 192.168.1.5.
        entry.ip.assign(bytes, bytes + 4);
      } else if (it->ifa_addr->sa_family == AF_INET6) {
        const auto* sin6 = reinterpret_cast<const struct sockaddr_in6*>(it->ifa_addr);
        const auto* bytes = reinterpret_cast<const uint8_t*>(&sin6->sin6_addr);
        entry.ip.assign(bytes, bytes + 16);
      }
    }
    // Entries without an IP address are kept as well: selectLanIP never picks them, but they fix
    // their interface's place in the order.
    addresses.push_back(std::move(entry));
  }
  ::freeifaddrs(list);
  return selectLanIP(addresses);
}

}  // namespace tovan
