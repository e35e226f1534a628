// Checking "--host" values (see host_name.h).
#include "core/host_name.h"

#include "core/quote.h"

namespace tovan {

namespace {

bool isHostChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == ':' || c == '[' || c == ']';
}

}  // namespace

Error checkHostFlag(std::string_view given) {
  const std::string shown = quote(std::string(given));
  // Trailing slashes have always been accepted (and dropped by the commands
  // that join paths); anything else after the host is not.
  std::string_view host = given;
  while (!host.empty() && host.back() == '/') host.remove_suffix(1);
  if (host.empty() && given.find("://") == std::string_view::npos) return Error::make("--host is empty; give the host name (and port), such as forge.example:3000");
  if (auto scheme = given.find("://"); scheme != std::string_view::npos) {
    std::string_view rest = given.substr(scheme + 3);
    rest = rest.substr(0, rest.find('/'));
    return Error::make("--host takes a host name (and port) only, not a URL: got " + shown +
                       (rest.empty() ? std::string() : "; give " + quote(std::string(rest))));
  }
  for (char c : host) {
    if (!isHostChar(c)) {
      std::string_view name = host.substr(0, host.find('/'));
      return Error::make("--host takes a host name (and port) only, without a path: got " + shown +
                         (name.empty() || name == host ? std::string() : "; give " + quote(std::string(name))));
    }
  }
  return {};
}

}  // namespace tovan
