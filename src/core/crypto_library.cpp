// libcrypto through dlopen (see crypto_library.h).
#include "core/crypto_library.h"

#include <string>

#include "core/shared_library.h"

namespace tovan {

namespace {

Result<const CryptoLibrary*> loadCrypto() {
  auto opened = openSharedLibrary({"libcrypto.so.3", "libcrypto.so"}, "libcrypto");
  if (!opened) return opened.error();
  void* handle = *opened;
  static CryptoLibrary lib;
  std::string missing;
  const bool ok = bindSymbol(handle, "EVP_sha256", lib.sha256, missing) &&
                  bindSymbol(handle, "HMAC", lib.hmac, missing) &&
                  bindSymbol(handle, "CRYPTO_memcmp", lib.memcmp, missing);
  if (!ok) return Error::make("loading libcrypto: missing symbol " + missing);
  return &lib;
}

}  // namespace

Result<const CryptoLibrary*> cryptoLibrary() {
  // Never destroyed: a task that outlives `main` may still check a signature.
  static const auto* const loaded = new Result<const CryptoLibrary*>(loadCrypto());
  return *loaded;
}

}  // namespace tovan
