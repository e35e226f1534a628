// Random passwords for bot accounts: 32 characters drawn independently and
// uniformly from the 62 letters and digits, from the kernel's
// cryptographically secure generator. Never printed, logged or stored.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tovan::forgejo {

inline constexpr std::string_view kPasswordAlphabet =
    "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
inline constexpr std::size_t kPasswordLength = 32;

// Fills the buffer with random bytes, or fails.
using RandomBytes = std::function<Error(unsigned char* buffer, std::size_t size)>;

// getrandom(2), falling back to /dev/urandom where the call does not exist.
Error systemRandomBytes(unsigned char* buffer, std::size_t size);

// A fresh password. Bytes of 248 and above are dropped (248 = 4 x 62), so
// every character is equally likely. Error: "generating password: <cause>".
Result<std::string> randomPassword(const RandomBytes& source = systemRandomBytes);

}  // namespace tovan::forgejo
