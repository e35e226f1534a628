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

#include "identity/os_error.h"
#include "identity/path_syntax.h"

namespace tovan {

namespace {

// Turns a directory path into a slot name and port, and a listing of network interfaces into one
// IPv4 address. currentSlotInfo finds the working directory and hands it to slotInfoFromPath,
// which climbs through the parents and tests each name with slotNumberFromName. lanIP copies the
// system's listing into plain records, and selectLanIP chooses among them without system calls of
// its own.
constexpr std::string_view kSlotPrefix = "tovan-slot-";
constexpr int64_t kPortBase = 19998;

}  // namespace

std::optional<int64_t> slotNumberFromName(std::string_view name) {
  if (name.substr(0, kSlotPrefix.size()) != kSlotPrefix) return std::nullopt;
  std::string_view rest = name.substr(kSlotPrefix.size());

  size_t i = 0;
  while (i < rest.size() && rest[i] == ' ') ++i;
  bool negative = false;
  if (i < rest.size() && (rest[i] == '+' || rest[i] == '-')) {
    negative = rest[i] == '-';
    ++i;
  }
  // Remembered so that a name with no digits at this point, such as tovan-slot-x, can be told from
  // one with a number.
  const size_t firstDigit = i;
  // Accumulate as a magnitude; anything beyond int64 does not match.
  uint64_t magnitude = 0;
  constexpr uint64_t kLimit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  bool tooLarge = false;
  while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') {
    uint64_t digit = static_cast<uint64_t>(rest[i] - '0');
    // Tests whether magnitude * 10 + digit would pass kLimit, rearranged so that the test itself
    // cannot overflow. Once tooLarge is set it stays set, and the remaining digits are only
    // skipped.
    if (magnitude > (kLimit - digit) / 10) tooLarge = true;
    if (!tooLarge) magnitude = magnitude * 10 + digit;
    ++i;
  }
  if (i == firstDigit || tooLarge) return std::nullopt;
  if (negative || magnitude < 1) return std::nullopt;
  // The port must be representable too.
  if (magnitude > kLimit - static_cast<uint64_t>(kPortBase)) return std::nullopt;
  return static_cast<int64_t>(magnitude);
}

Result<SlotInfo> slotInfoFromPath(std::string_view path) {
  std::string current(path);
  // Tries the innermost name first: /w/tovan-slot-3/src tests src, then tovan-slot-3, and returns
  // port 20001.
  for (;;) {
    std::string element = baseName(current);
    if (auto number = slotNumberFromName(element)) {
      return SlotInfo{element, kPortBase + *number};
    }
    std::string parent = dirName(current);
    // dirName gives back its own input for the root and for a dot, which ends the climb.
    if (parent == current) break;
    current = std::move(parent);
  }
  return Error::make("not inside a tovan-slot-N worktree (current path: " + std::string(path) + ")");
}

namespace {

// The working directory, preferring $PWD when it names the same directory so
// that a worktree reached through a symbolic link keeps the link's name.
Result<std::string> workingDirectory() {
  const char* pwd = std::getenv("PWD");
  // PWD is only an environment variable and may be out of date, so it is used only when it is
  // absolute and its device and inode match those of the current directory.
  if (pwd != nullptr && pwd[0] == '/') {
    struct stat viaPwd {};
    struct stat viaDot {};
    if (::stat(pwd, &viaPwd) == 0 && ::stat(".", &viaDot) == 0 && viaPwd.st_dev == viaDot.st_dev &&
        viaPwd.st_ino == viaDot.st_ino) {
      return std::string(pwd);
    }
  }
  std::string buffer(256, '\0');
  for (;;) {
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) {
      buffer.resize(std::strlen(buffer.c_str()));
      return buffer;
    }
    // ERANGE means that the path did not fit, so the buffer grows from 256 bytes to 512, 1024 and
    // so on; any other error ends the search.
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

Result<std::string> selectLanIP(const std::vector<InterfaceAddress>& addresses) {
  // Interfaces in the order they first appear; each one's addresses in order.
  std::vector<std::string_view> interfaceOrder;
  for (const auto& entry : addresses) {
    bool seen = false;
    for (auto name : interfaceOrder) seen = seen || name == entry.interfaceName;
    if (!seen) interfaceOrder.push_back(entry.interfaceName);
  }

  // The outer loop fixes the interface order even when the listing mixes them: for eth0, wlan0,
  // eth0 both eth0 entries are tried before wlan0.
  for (auto name : interfaceOrder) {
    for (const auto& entry : addresses) {
      if (entry.interfaceName != name) continue;
      if ((entry.flags & IFF_UP) == 0 || (entry.flags & IFF_LOOPBACK) != 0) continue;

      std::array<uint8_t, 4> v4{};
      if (entry.ip.size() == 4) {
        std::memcpy(v4.data(), entry.ip.data(), 4);
      } else if (entry.ip.size() == 16) {
        static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
        // An IPv4-mapped IPv6 address carries its IPv4 part in the last four bytes, hence the copy
        // from offset 12; other IPv6 addresses are skipped.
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
    entry.interfaceName = it->ifa_name != nullptr ? it->ifa_name : "";
    entry.flags = it->ifa_flags;
    // An entry without an address, or of another family, is still recorded with an empty ip, which
    // selectLanIP passes over.
    if (it->ifa_addr != nullptr) {
      if (it->ifa_addr->sa_family == AF_INET) {
        const auto* sin = reinterpret_cast<const struct sockaddr_in*>(it->ifa_addr);
        // The address is held in network byte order, so its bytes already stand in the order of
        // the dotted text.
        const auto* bytes = reinterpret_cast<const uint8_t*>(&sin->sin_addr);
        entry.ip.assign(bytes, bytes + 4);
      } else if (it->ifa_addr->sa_family == AF_INET6) {
        const auto* sin6 = reinterpret_cast<const struct sockaddr_in6*>(it->ifa_addr);
        const auto* bytes = reinterpret_cast<const uint8_t*>(&sin6->sin6_addr);
        entry.ip.assign(bytes, bytes + 16);
      }
    }
    addresses.push_back(std::move(entry));
  }
  ::freeifaddrs(list);
  // The records own copies of the names and bytes, so they remain valid after the system's list is
  // freed.
  return selectLanIP(addresses);
}

}  // namespace tovan
