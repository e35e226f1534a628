// checkHttpURL (see http_url.h).
#include "core/http_url.h"

#include <algorithm>
#include <cctype>
#include <memory>

#include "core/curl_library.h"
#include "core/quote.h"

namespace tovan {

namespace {

// One part of a parsed URL; empty when it has none.
std::string part(const CurlLibrary& curl, CURLU* u, CURLUPart which) {
  char* text = nullptr;
  std::string out;
  if (curl.url_get(u, which, &text, 0) == CURLUE_OK && text != nullptr) out = text;
  if (text != nullptr) curl.free(text);
  return out;
}

}  // namespace

Error checkHttpURL(const std::string& url) {
  const size_t schemeEnd = url.find("://");
  if (schemeEnd == std::string::npos) return Error::make("has no scheme (http:// or https://)");
  auto loaded = curlLibrary();
  if (!loaded) return loaded.error();
  const CurlLibrary& curl = **loaded;
  std::unique_ptr<CURLU, void (*)(CURLU*)> u(curl.url(), curl.url_cleanup);
  if (!u) return Error::make("cannot be parsed");
  // Any scheme is read, so that the message can name the one given.
  const CURLUcode rc = curl.url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc == CURLUE_NO_HOST) return Error::make("names no host");
  if (rc != CURLUE_OK) return Error::make("is not a valid URL");
  std::string scheme = part(curl, u.get(), CURLUPART_SCHEME);
  std::transform(scheme.begin(), scheme.end(), scheme.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (scheme != "http" && scheme != "https") {
    return Error::make("has the scheme " + quote(scheme) + ", not http or https");
  }
  // libcurl reads "http:///x" as the host "x"; nobody writing it meant that.
  if (url.compare(schemeEnd + 3, 1, "/") == 0 || part(curl, u.get(), CURLUPART_HOST).empty()) {
    return Error::make("names no host");
  }
  return {};
}

}  // namespace tovan
