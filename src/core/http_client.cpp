// HTTP client over libcurl. Each client keeps a small pool of easy handles so
// that connections, TLS sessions and the parsed CA store are reused between
// calls, and so that many threads can send at once. Redirects are followed
// here rather than by curl, so that the method and body rules match the usual
// browser/Go behaviour (301/302/303 turn into GET without body, 307/308 repeat
// the request) and so that credentials are dropped when the origin (scheme,
// host or port) changes.
#include "core/http_client.h"

#include "core/curl_library.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>

namespace tovan {
namespace {

constexpr int kMaxRedirects = 10;
constexpr size_t kMaxIdleHandles = 16;

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// "POST" -> "Post", as the operation of an error message.
std::string operationName(std::string_view method) {
  std::string op(method.empty() ? "GET" : method);
  for (size_t i = 1; i < op.size(); ++i) {
    op[i] = static_cast<char>(std::tolower(static_cast<unsigned char>(op[i])));
  }
  return op;
}

// The loaded library; send() checks that loading succeeded before any use.
const CurlLibrary& curl() { return *curlLibrary().value(); }

const char* envOrNull(const char* name) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? v : nullptr;
}

// Loopback addresses are never sent through a proxy, whatever the
// environment says; other hosts follow NO_PROXY / no_proxy.
std::string noProxyList() {
  std::string list;
  if (const char* v = envOrNull("NO_PROXY")) {
    list = v;
  } else if (const char* w = envOrNull("no_proxy")) {
    list = w;
  }
  if (list == "*") return list;
  if (!list.empty()) list += ",";
  list += "localhost,127.0.0.0/8,::1";
  return list;
}

// "scheme://host:port" with the scheme and host in lower case and the
// scheme's default port filled in; "" when the URL does not parse.
std::string originOf(const std::string& url) {
  std::string origin;
  CURLU* u = curl().url();
  if (u == nullptr) return origin;
  if (curl().url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (curl().url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl().url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl().url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      origin = std::string(scheme) + "://" + host + ":" + port;
    }
    curl().free(scheme);
    curl().free(host);
    curl().free(port);
  }
  curl().url_cleanup(u);
  std::transform(origin.begin(), origin.end(), origin.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return origin;
}

// Credentials follow a redirect only to the very origin they were meant for:
// a hop to plain HTTP, another port or another host (a subdomain too) would
// hand them to whoever answers there.
bool sameOrigin(const std::string& initialOrigin, const std::string& destOrigin) {
  return !initialOrigin.empty() && initialOrigin == destOrigin;
}

bool isSensitiveHeader(std::string_view name) {
  return equalsIgnoreCase(name, "Authorization") || equalsIgnoreCase(name, "Www-Authenticate") ||
         equalsIgnoreCase(name, "Cookie") || equalsIgnoreCase(name, "Cookie2") ||
         equalsIgnoreCase(name, "Proxy-Authorization");
}

struct Transfer {
  HttpResponse response;
  bool headersDone = false;  // a final (non-1xx) header block has ended
  size_t maxBodyBytes = 0;   // 0: any size
  bool tooLarge = false;     // the body went past maxBodyBytes
};

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  if (t->maxBodyBytes != 0 && n > t->maxBodyBytes - t->response.body.size()) {
    t->tooLarge = true;
    return 0;  // curl ends the transfer with a write error
  }
  t->response.body.append(data, n);
  return n;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  if (line.rfind("HTTP/", 0) == 0) {
    // A new status line: interim (1xx) or proxy CONNECT answers came before.
    t->response.headers.clear();
    t->headersDone = false;
    return size * count;
  }
  std::string_view trimmed = trim(line);
  if (trimmed.empty()) {
    t->headersDone = true;
    return size * count;
  }
  auto colon = trimmed.find(':');
  if (colon == std::string_view::npos) return size * count;
  t->response.headers.push_back(
      HttpHeader{std::string(trim(trimmed.substr(0, colon))), std::string(trim(trimmed.substr(colon + 1)))});
  return size * count;
}

struct SlistDeleter {
  void operator()(curl_slist* l) const { curl().slist_free_all(l); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

struct Hop {
  std::string method;
  std::string url;
  std::vector<HttpHeader> headers;
  std::string body;
  bool sendBody = false;
};

}  // namespace

std::string HttpResponse::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (equalsIgnoreCase(h.name, name)) return h.value;
  }
  return "";
}

struct HttpClient::Pool {
  std::mutex mu;
  std::vector<CURL*> idle;

  ~Pool() {
    for (CURL* h : idle) curl().easy_cleanup(h);
  }

  CURL* acquire() {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    return curl().easy_init();
  }

  void release(CURL* h) {
    curl().easy_reset(h);  // keeps live connections, sessions and caches
    {
      std::lock_guard<std::mutex> lock(mu);
      if (idle.size() < kMaxIdleHandles) {
        idle.push_back(h);
        return;
      }
    }
    curl().easy_cleanup(h);
  }
};

HttpClient::HttpClient(std::chrono::milliseconds timeout, size_t maxBodyBytes)
    : timeout_(timeout), maxBodyBytes_(maxBodyBytes), pool_(std::make_unique<Pool>()) {}

HttpClient::~HttpClient() = default;

namespace {

// Performs one exchange without following redirects. Returns the curl code;
// `transfer` holds what arrived.
CURLcode performHop(CURL* h, const Hop& hop, long timeoutMs, Transfer& transfer, char* errorBuffer) {
  curl().easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl().easy_setopt(h, CURLOPT_URL, hop.url.c_str());
  curl().easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl().easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl().easy_setopt(h, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl().easy_setopt(h, CURLOPT_ERRORBUFFER, errorBuffer);
  curl().easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl().easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl().easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl().easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl().easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl().easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (const char* caFile = envOrNull("SSL_CERT_FILE")) curl().easy_setopt(h, CURLOPT_CAINFO, caFile);
  if (const char* caDir = envOrNull("SSL_CERT_DIR")) curl().easy_setopt(h, CURLOPT_CAPATH, caDir);
  std::string noProxy = noProxyList();
  curl().easy_setopt(h, CURLOPT_NOPROXY, noProxy.c_str());

  if (hop.method == "HEAD") {
    curl().easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (hop.sendBody) {
    curl().easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body.size()));
    curl().easy_setopt(h, CURLOPT_POSTFIELDS, hop.body.data());
    if (hop.method != "POST") curl().easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  } else if (hop.method == "GET") {
    curl().easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl().easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
  }

  // Only the caller's headers go out: curl's own defaults (Accept, the form
  // Content-Type of POSTFIELDS, Expect: 100-continue) are switched off.
  curl_slist* list = nullptr;
  bool hasContentType = false;
  bool hasAccept = false;
  for (const auto& header : hop.headers) {
    if (equalsIgnoreCase(header.name, "Content-Type")) hasContentType = true;
    if (equalsIgnoreCase(header.name, "Accept")) hasAccept = true;
    std::string line = header.value.empty() ? header.name + ";" : header.name + ": " + header.value;
    list = curl().slist_append(list, line.c_str());
  }
  if (!hasContentType) list = curl().slist_append(list, "Content-Type:");
  if (!hasAccept) list = curl().slist_append(list, "Accept:");
  list = curl().slist_append(list, "Expect:");
  Slist headers(list);
  curl().easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

  return curl().easy_perform(h);
}

}  // namespace

Result<HttpResponse> HttpClient::send(const HttpRequest& request) const {
  if (auto lib = curlLibrary(); !lib) return lib.error();
  const std::string op = operationName(request.method);
  for (const auto& header : request.headers) {
    if (header.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos) {
      return Error::make(op + " \"" + request.url + "\": net/http: invalid header field value for \"" + header.name +
                         "\"");
    }
  }

  Hop hop;
  hop.method = request.method.empty() ? "GET" : request.method;
  hop.url = request.url;
  hop.headers = request.headers;
  hop.body = request.body;
  hop.sendBody = !request.body.empty() || hop.method == "POST" || hop.method == "PUT" || hop.method == "PATCH";
  const std::string initialOrigin = originOf(request.url);

  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  CURL* h = pool_->acquire();
  if (h == nullptr) return Error::make(op + " \"" + request.url + "\": cannot create a curl handle");
  struct Release {
    Pool* pool;
    CURL* h;
    ~Release() { pool->release(h); }
  } release{pool_.get(), h};

  for (int redirects = 0;; ++redirects) {
    long timeoutMs = 0;
    if (timeout_ > std::chrono::milliseconds::zero()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      timeoutMs = std::max<long>(1, static_cast<long>(left.count()));
    }

    Transfer transfer;
    transfer.maxBodyBytes = maxBodyBytes_;
    char errorBuffer[CURL_ERROR_SIZE] = {0};
    CURLcode rc = performHop(h, hop, timeoutMs, transfer, errorBuffer);
    const std::string prefix = op + " \"" + hop.url + "\": ";
    if (rc != CURLE_OK) {
      if (transfer.tooLarge) {
        return Error::make(prefix + "response body exceeds " + std::to_string(maxBodyBytes_) + " bytes");
      }
      if (rc == CURLE_OPERATION_TIMEDOUT && timeout_ > std::chrono::milliseconds::zero()) {
        return Error::make(prefix + (transfer.headersDone
                                         ? "context deadline exceeded (Client.Timeout or context cancellation while reading body)"
                                         : "context deadline exceeded (Client.Timeout exceeded while awaiting headers)"));
      }
      std::string text = errorBuffer[0] != '\0' ? errorBuffer : curl().easy_strerror(rc);
      // A first connection that was never made carries connection_refused,
      // so a caller knows the server saw nothing and may try again.
      if (redirects == 0 && rc == CURLE_COULDNT_CONNECT) {
        return Error::system(std::make_error_code(std::errc::connection_refused), prefix + text);
      }
      return Error::make(prefix + text);
    }

    long status = 0;
    curl().easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    transfer.response.status = static_cast<int>(status);

    const bool isRedirect = status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
    char* location = nullptr;
    if (isRedirect) curl().easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
    if (!isRedirect || location == nullptr || transfer.response.header("Location").empty()) {
      return std::move(transfer.response);
    }
    if (redirects + 1 > kMaxRedirects) {
      return Error::make(prefix + "stopped after " + std::to_string(kMaxRedirects) + " redirects");
    }

    std::string next = location;
    curl().easy_reset(h);
    if (status == 301 || status == 302 || status == 303) {
      if (hop.method != "GET" && hop.method != "HEAD") hop.method = "GET";
      hop.body.clear();
      hop.sendBody = false;
    }
    if (!sameOrigin(initialOrigin, originOf(next))) {
      std::erase_if(hop.headers,
                    [](const HttpHeader& header) { return header.credential || isSensitiveHeader(header.name); });
    }
    hop.url = std::move(next);
  }
}

}  // namespace tovan
