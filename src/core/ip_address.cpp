// Addresses, ranges, the machine's own addresses and host look-ups.
#include "core/ip_address.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstring>

#include "core/quote.h"

namespace tovan {

// Only the first four bytes are filled. The other twelve stay zero from the member initializer, so
// the defaulted `==`, which compares all sixteen, still holds for equal IPv4 addresses.
IpAddress IpAddress::fromV4(const uint8_t (&bytes)[4]) {
  IpAddress a;
  a.v4_ = true;
  std::copy(bytes, bytes + 4, a.bytes_.begin());
  return a;
}

IpAddress IpAddress::fromV6(const uint8_t (&bytes)[16]) {
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::equal(kMappedPrefix, kMappedPrefix + 12, bytes)) {
    uint8_t v4[4] = {bytes[12], bytes[13], bytes[14], bytes[15]};
    return fromV4(v4);
  }
  IpAddress a;
  a.v4_ = false;
  std::copy(bytes, bytes + 16, a.bytes_.begin());
  return a;
}

std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  // INET6_ADDRSTRLEN counts the terminating NUL, so at most 45 characters pass. The copy below
  // supplies the NUL that inet_pton needs and a string_view may lack.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  const std::string s(text);
  uint8_t v4[4];
  if (::inet_pton(AF_INET, s.c_str(), v4) == 1) return fromV4(v4);
  uint8_t v6[16];
  if (::inet_pton(AF_INET6, s.c_str(), v6) == 1) return fromV6(v6);
  return std::nullopt;
}

bool IpAddress::isLoopback() const {
  if (v4_) return bytes_[0] == 127;
  static constexpr std::array<uint8_t, 16> kLoopback6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return bytes_ == kLoopback6;
}

std::string IpAddress::text() const {
  char out[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(v4_ ? AF_INET : AF_INET6, bytes_.data(), out, sizeof(out));
  return out;
}

AddressRange AddressRange::single(const IpAddress& address) {
  AddressRange r;
  r.base_ = address;
  r.prefix_ = address.isV4() ? 32 : 128;
  return r;
}

Result<AddressRange> AddressRange::parse(std::string_view text) {
  const Error bad = Error::make("expected an IP address or CIDR range");
  const size_t slash = text.find('/');
  // Without a slash, substr(0, npos) takes the whole text, and the range is that single address.
  auto address = IpAddress::parse(text.substr(0, slash));
  if (!address) return bad;
  // `single` sets prefix_ to the family's full width, 32 or 128, which serves below as the upper
  // bound for the parsed prefix.
  AddressRange r = single(*address);
  if (slash == std::string_view::npos) return r;
  std::string_view bits = text.substr(slash + 1);
  int prefix = -1;
  auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), prefix);
  // "::ffff:10.0.0.0/104" is 10.0.0.0/8: the prefix counts the mapped bits too.
  const bool mapped = address->isV4() && text.substr(0, slash).find(':') != std::string_view::npos;
  // 104 becomes 8. A mapped prefix below 96 turns negative, so /64 gives -32 and is rejected
  // below.
  if (mapped) prefix -= 96;
  // The end check refuses trailing text such as "8x", and the sign check catches "-1", which
  // from_chars accepts.
  if (bits.empty() || ec != std::errc() || end != bits.data() + bits.size() || prefix < 0 ||
      prefix > r.prefix_) {
    return bad;
  }
  r.prefix_ = prefix;
  return r;
}

bool AddressRange::contains(const IpAddress& address) const {
  if (address.isV4() != base_.isV4()) return false;
  const uint8_t* a = address.bytes();
  const uint8_t* b = base_.bytes();
  int left = prefix_;
  for (size_t i = 0; left > 0; ++i, left -= 8) {
    const uint8_t mask = left >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - left));
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

std::string AddressRange::text() const {
  const int full = base_.isV4() ? 32 : 128;
  if (prefix_ == full) return base_.text();
  // The base with the bits beyond the prefix cleared.
  uint8_t bytes[16] = {};
  std::memcpy(bytes, base_.bytes(), base_.size());
  for (int bit = prefix_; bit < full; ++bit) bytes[bit / 8] &= static_cast<uint8_t>(~(0x80 >> (bit % 8)));
  char out[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(base_.isV4() ? AF_INET : AF_INET6, bytes, out, sizeof(out));
  return std::string(out) + "/" + std::to_string(prefix_);
}

Result<std::vector<AddressRange>> parseAddressRanges(const std::vector<std::string>& values, std::string_view flag) {
  std::vector<AddressRange> out;
  for (const auto& value : values) {
    auto range = AddressRange::parse(value);
    if (!range) return Error::wrap("invalid " + std::string(flag) + " " + quote(value), range.error());
    out.push_back(*range);
  }
  return out;
}

namespace {

std::optional<IpAddress> fromSockaddr(const sockaddr* sa) {
  // getifaddrs may list an interface without an address, or with one of another family; both give
  // nullopt and are skipped by the callers.
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    uint8_t b[4];
    std::memcpy(b, &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    return IpAddress::fromV4(b);
  }
  if (sa->sa_family == AF_INET6) {
    uint8_t b[16];
    std::memcpy(b, &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
    return IpAddress::fromV6(b);
  }
  return std::nullopt;
}

}  // namespace

std::vector<IpAddress> ownAddresses() {
  std::vector<IpAddress> out;
  ifaddrs* list = nullptr;
  // On failure the list is empty, so `isThisMachine` then recognises loopback addresses only.
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    if (auto a = fromSockaddr(it->ifa_addr)) out.push_back(*a);
  }
  ::freeifaddrs(list);
  return out;
}

bool isThisMachine(const IpAddress& address) {
  if (address.isLoopback()) return true;
  // Interfaces are listed anew on each call for a non-loopback address, so address changes are
  // noticed at the price of a system query.
  const auto own = ownAddresses();
  return std::find(own.begin(), own.end(), address) != own.end();
}

Result<std::vector<IpAddress>> resolveHost(const std::string& host) {
  if (auto literal = IpAddress::parse(host)) return std::vector<IpAddress>{*literal};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may return each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &list);
  if (rc != 0) return Error::make("resolving " + host + ": " + ::gai_strerror(rc));
  std::vector<IpAddress> out;
  for (addrinfo* it = list; it != nullptr; it = it->ai_next) {
    auto a = fromSockaddr(it->ai_addr);
    // Keeps the resolver's order and drops repeats, including a mapped address whose IPv4 form is
    // already present.
    if (a && std::find(out.begin(), out.end(), *a) == out.end()) out.push_back(*a);
  }
  ::freeaddrinfo(list);
  if (out.empty()) return Error::make("resolving " + host + ": no address");
  return out;
}

}  // namespace tovan
