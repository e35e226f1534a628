// HMAC-SHA256 from OpenSSL, and a comparison whose time does not depend on
// where two texts first differ (for checking signatures).
#pragma once

#include <string>
#include <string_view>

namespace tovan {

// Lower-case hex of HMAC-SHA256(key, message): 64 characters.
std::string hmacSha256Hex(std::string_view key, std::string_view message);

// Equal length and equal bytes; the bytes are compared in constant time
// (a length is no secret: every signature has the same).
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace tovan
