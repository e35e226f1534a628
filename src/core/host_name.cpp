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

Error checkHostFlag(std::string_view host) {
  const std::string shown = quote(std::string(host));
  if (host.empty()) return Error::make("--host is empty; give the host name (and port), such as forge.example:3000");
  if (auto scheme = host.find("://"); scheme != std::string_view::npos) {
    std::string_view rest = host.substr(scheme + 3);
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
