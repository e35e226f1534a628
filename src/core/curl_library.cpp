#include "core/curl_library.h"

#include <mutex>
#include <string>

#include "core/shared_library.h"

namespace tovan {

namespace {

template <class Fn>
bool bind(void* handle, const char* name, Fn& target, std::string& missing) {
  return bindSymbol(handle, name, target, missing);
}

Result<const CurlLibrary*> loadCurl() {
  // Lazy, as a linked library would be: libcurl pulls in ~30 libraries
  // (Kerberos, LDAP, RTMP, ...) whose functions a request mostly never calls,
  // and binding them all up front costs a one-shot command more than its
  // request. The functions used here are checked below.
  auto opened = openSharedLibrary({"libcurl.so.4", "libcurl.so"}, "libcurl");
  if (!opened) return opened.error();
  void* handle = *opened;
  static CurlLibrary lib;
  std::string missing;
  bool ok = bind(handle, "curl_easy_init", lib.easy_init, missing) &&
            bind(handle, "curl_easy_setopt", lib.easy_setopt, missing) &&
            bind(handle, "curl_easy_perform", lib.easy_perform, missing) &&
            bind(handle, "curl_easy_getinfo", lib.easy_getinfo, missing) &&
            bind(handle, "curl_easy_reset", lib.easy_reset, missing) &&
            bind(handle, "curl_easy_cleanup", lib.easy_cleanup, missing) &&
            bind(handle, "curl_easy_strerror", lib.easy_strerror, missing) &&
            bind(handle, "curl_slist_append", lib.slist_append, missing) &&
            bind(handle, "curl_slist_free_all", lib.slist_free_all, missing) &&
            bind(handle, "curl_url", lib.url, missing) && bind(handle, "curl_url_set", lib.url_set, missing) &&
            bind(handle, "curl_url_get", lib.url_get, missing) &&
            bind(handle, "curl_url_cleanup", lib.url_cleanup, missing) && bind(handle, "curl_free", lib.free, missing);
  if (!ok) return Error::make("loading libcurl: missing symbol " + missing);
  CURLcode (*globalInit)(long) = nullptr;
  if (!bind(handle, "curl_global_init", globalInit, missing)) {
    return Error::make("loading libcurl: missing symbol " + missing);
  }
  if (CURLcode rc = globalInit(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    return Error::make(std::string("initialising libcurl: ") + lib.easy_strerror(rc));
  }
  return &lib;
}

}  // namespace

Result<const CurlLibrary*> curlLibrary() {
  // Never destroyed: tasks that outlive `main` (a drain, a dispatch) may still
  // send a request while the process ends.
  static const auto* const loaded = new Result<const CurlLibrary*>(loadCurl());
  return *loaded;
}

}  // namespace tovan
