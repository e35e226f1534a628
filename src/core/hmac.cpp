// HMAC and constant-time comparison through OpenSSL's libcrypto, loaded
// the first time a signature is made or checked.
#include "core/hmac.h"

#include "core/crypto_library.h"

namespace tovan {

std::string hmacSha256Hex(std::string_view key, std::string_view message) {
  auto crypto = cryptoLibrary();
  if (!crypto) return {};  // never matches a signature: every comparison fails
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // An empty key is a valid HMAC key; OpenSSL wants a non-null pointer for it.
  static const unsigned char kEmpty = 0;
  const void* keyData = key.empty() ? static_cast<const void*>(&kEmpty) : key.data();
  const unsigned char* data = message.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(message.data());
  if ((*crypto)->hmac((*crypto)->sha256(), keyData, static_cast<int>(key.size()), data, message.size(), digest,
                      &length) == nullptr) {
    return {};
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0f];
  }
  return out;
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  auto crypto = cryptoLibrary();
  if (!crypto) return false;  // nothing can be checked: nothing matches
  return (*crypto)->memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace tovan
