// IP addresses and address ranges as the servers' access rules compare them:
// a peer's address, a CIDR range of --allow-from, the addresses a host name
// resolves to and the machine's own addresses. An IPv4-mapped IPv6 address
// (::ffff:10.0.0.1) is the IPv4 address it carries, everywhere.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace tovan {

class IpAddress {
 public:
  // Dotted IPv4 or IPv6 text (an IPv6 zone "%eth0" is not accepted).
  static std::optional<IpAddress> parse(std::string_view text);
  static IpAddress fromV4(const uint8_t (&bytes)[4]);
  static IpAddress fromV6(const uint8_t (&bytes)[16]);  // v4-mapped: the IPv4 address

  bool isV4() const { return v4_; }
  bool isLoopback() const;  // 127.0.0.0/8 or ::1
  // The address in its usual text: "10.0.0.1", "fd00::1".
  std::string text() const;
  // 4 bytes for IPv4, 16 for IPv6.
  const uint8_t* bytes() const { return bytes_.data(); }
  size_t size() const { return v4_ ? 4 : 16; }

  friend bool operator==(const IpAddress&, const IpAddress&) = default;

 private:
  bool v4_ = true;
  std::array<uint8_t, 16> bytes_{};
};

// One address ("10.0.0.5", "fd00::7") or a CIDR range ("10.0.0.0/8",
// "fd00::/8"). Bits beyond the prefix may be set in the text ("10.1.2.3/8"
// is 10.0.0.0/8), as ip(8)'s ranges are read.
class AddressRange {
 public:
  // Error: "expected an IP address or CIDR range".
  static Result<AddressRange> parse(std::string_view text);
  static AddressRange single(const IpAddress& address);

  bool contains(const IpAddress& address) const;
  std::string text() const;  // as given, canonical: "10.0.0.0/8", "10.0.0.5"

 private:
  IpAddress base_;
  int prefix_ = 32;
};

// The values of a repeatable flag such as --allow-from, each an address or a
// range. Error: "invalid --allow-from %q: expected an IP address or CIDR range".
Result<std::vector<AddressRange>> parseAddressRanges(const std::vector<std::string>& values, std::string_view flag);

// The addresses of this machine's network interfaces, loopback included;
// empty when they cannot be listed.
std::vector<IpAddress> ownAddresses();

// Whether the address is loopback or one of this machine's own: a connection
// from such an address was made on this machine (the kernel drops packets
// from outside that claim a local source).
bool isThisMachine(const IpAddress& address);

// The addresses the name resolves to (an address literal is itself), IPv4
// and IPv6. Error: "resolving <host>: <reason>".
Result<std::vector<IpAddress>> resolveHost(const std::string& host);

}  // namespace tovan
