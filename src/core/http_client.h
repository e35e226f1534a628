// HTTP client over libcurl: per-client time-out (or none), redirects
// followed, proxies from the environment, TLS verified against the system
// store or the CA named by SSL_CERT_FILE / SSL_CERT_DIR, whole-body reads
// (optionally bounded in size).
//
// Error texts name the method and URL and the transport failure, in the form
// `Post "https://host/path": <cause>`; header values (tokens) never appear in
// them. Callers must not put tokens in URLs.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"

namespace tovan {

struct HttpHeader {
  std::string name;
  std::string value;
  // A secret under a name of the service's choosing (an API-key header):
  // dropped, like Authorization and Cookie, when a redirect leaves the
  // origin (scheme, host and port).
  bool credential = false;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<HttpHeader> headers;
  std::string body;  // sent when non-empty, or always for POST/PUT/PATCH
};

struct HttpResponse {
  int status = 0;
  std::vector<HttpHeader> headers;  // of the final response after redirects
  std::string body;

  // First header with that name, compared without regard to case; "" if none.
  std::string header(std::string_view name) const;
};

class HttpClient {
 public:
  // Zero means no time-out at all.
  static constexpr std::chrono::milliseconds kNoTimeout{0};

  // Zero means an answer body of any size.
  static constexpr size_t kNoBodyLimit = 0;

  explicit HttpClient(std::chrono::milliseconds timeout = kNoTimeout, size_t maxBodyBytes = kNoBodyLimit);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  std::chrono::milliseconds timeout() const { return timeout_; }
  size_t maxBodyBytes() const { return maxBodyBytes_; }

  // Sends the request and reads the whole answer. Any HTTP status is a
  // successful result; only transport failures (connect, TLS, time-out,
  // malformed URL) are errors, and so is an answer body longer than
  // maxBodyBytes (`Get "<url>": response body exceeds <n> bytes`), which
  // is not read past that size. A header value holding a line break or NUL is
  // refused before anything is sent (`net/http: invalid header field value
  // for "<name>"`), so no value can smuggle in header lines. Safe to call from many threads at once;
  // connections are reused between calls of one client.
  Result<HttpResponse> send(const HttpRequest& request) const;

 private:
  std::chrono::milliseconds timeout_;
  size_t maxBodyBytes_;
  struct Pool;
  std::unique_ptr<Pool> pool_;
};

}  // namespace tovan
