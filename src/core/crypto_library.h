// OpenSSL's libcrypto, loaded on first use. Linking it loads it into every
// process, which alone makes a one-shot command such as `agent slot-info`
// start 2.5 times slower than an empty program; only the commands that make
// or check a signature need it, so its functions are looked up the first
// time one is made or checked.
#pragma once

#include <cstddef>

#include "core/result.h"

// The declarations are OpenSSL's own, so the bound functions keep their types.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace tovan {

struct CryptoLibrary {
  const EVP_MD* (*sha256)();
  unsigned char* (*hmac)(const EVP_MD*, const void*, int, const unsigned char*, size_t, unsigned char*,
                         unsigned int*);
  int (*memcmp)(const void*, const void*, size_t);
};

// The loaded library, or why it could not be loaded ("loading libcrypto:
// ..."). Thread-safe; loads once per process.
Result<const CryptoLibrary*> cryptoLibrary();

}  // namespace tovan
