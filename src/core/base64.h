// Standard Base64 (RFC 4648, with "=" padding), for the credentials of HTTP
// Basic authentication.
#pragma once

#include <string>
#include <string_view>

namespace tovan {

std::string base64Encode(std::string_view bytes);

}  // namespace tovan
