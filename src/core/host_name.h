// A "--host" value: a host name or address with an optional port, nothing
// more. The commands put the scheme and the API path around it themselves,
// so a URL given here would end up as "https://https://...".
#pragma once

#include <string_view>

#include "core/error.h"

namespace tovan {

// No error for "forge.example", "forge.example:3000", "10.0.0.5", "[::1]:8443"
// (trailing slashes allowed).
// Otherwise a message that says to give the host name (and port) only.
Error checkHostFlag(std::string_view host);

}  // namespace tovan
