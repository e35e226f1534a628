// Forgejo REST requests (see rest.h).
#include "forgejo/rest.h"

#include <cctype>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/quote.h"
#include "core/tunable.h"
#include "forgejo/text.h"

namespace tovan::forgejo {

namespace {

// The cast is needed because isxdigit is undefined for negative values, which a plain char above
// 0x7f can have.
bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// Why `url` is not a usable absolute URL, or "" when it is. Checks what a URL
// parser would refuse before the request reaches the transport: control
// characters, a missing scheme, characters no host name may hold, a port
// that is not a number and broken percent escapes.
std::string urlProblem(std::string_view url) {
  // Runs over the whole URL first, so a line break or other control character is refused in any
  // part and the later checks need not consider it.
  for (char c : url) {
    auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return "net/url: invalid control character in URL";
  }
  auto schemeEnd = url.find("://");
  // Position 0 means an empty scheme, as in "://host", and counts as missing.
  if (schemeEnd == std::string_view::npos || schemeEnd == 0) return "missing protocol scheme";
  for (std::size_t i = 0; i < schemeEnd; ++i) {
    char c = url[i];
    // A scheme starts with a letter; digits, "+", "-" and "." may only follow. "h2" passes, "2h"
    // does not.
    bool ok = std::isalpha(static_cast<unsigned char>(c)) ||
              (i > 0 && (std::isdigit(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'));
    if (!ok) return "first path segment in URL cannot contain colon";
  }
  std::string_view rest = url.substr(schemeEnd + 3);
  // The authority ends at the first "/", "?" or "#". Without one, find_first_of gives npos and
  // substr takes all the rest, leaving an empty tail.
  std::size_t authorityEnd = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authorityEnd);
  std::string_view tail = authorityEnd == std::string_view::npos ? "" : rest.substr(authorityEnd);
  // Drops user information, up to the last "@", so that a colon in it is not taken for the start
  // of the port.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);

  std::string_view host = authority;
  std::string_view port;
  // An IPv6 address is bracketed because it contains colons itself. "[::1]:3000" splits into host
  // "[::1]" and port ":3000"; searching for the last colon alone would cut "[::1]" in the middle.
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return "missing ']' in host";
    host = authority.substr(0, close + 1);
    port = authority.substr(close + 1);
    if (!port.empty() && port.front() != ':') return fmt::format("invalid port {} after host", quote(port));
  } else if (auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon);
  }
  // `port` still has its colon, so the digits start at 1. An empty port, or a colon with nothing
  // behind it, passes; the size of the number is not checked.
  for (std::size_t i = 1; i < port.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(port[i]))) {
      return fmt::format("invalid port {} after host", quote(port));
    }
  }
  for (char c : host) {
    auto b = static_cast<unsigned char>(c);
    // Bytes from 0x80 up are let through, so a host name in UTF-8 is not refused here.
    if (b < 0x80 && !std::isalnum(b) && std::string_view("-._~!$&'()*+,;=[]:%").find(c) == std::string_view::npos) {
      return fmt::format("invalid character {} in host name", quote(std::string_view(&c, 1)));
    }
  }
  for (std::size_t i = 0; i < tail.size(); ++i) {
    if (tail[i] != '%') continue;
    // Both digits must exist before they are read. In "/a%4" the "%" is at 2 and the size is 4, so
    // 2 + 2 >= 4 refuses it without reading past the end; substr shortens the quoted piece to
    // "%4".
    if (i + 2 >= tail.size() || !isHex(tail[i + 1]) || !isHex(tail[i + 2])) {
      return fmt::format("invalid URL escape {}", quote(tail.substr(i, 3)));
    }
  }
  return "";
}

// Turns the reason into an error that quotes the URL; an empty reason becomes the empty Error that
// means success.
Error checkURL(const std::string& url) {
  std::string problem = urlProblem(url);
  if (problem.empty()) return {};
  return Error::make(fmt::format("parse {}: {}", quote(url), problem));
}

}  // namespace

std::chrono::milliseconds forgejoTimeout() {
  return tunableDuration("forgejo_timeout", std::chrono::seconds(15));
}

std::string httpsBase(std::string_view host) { return "https://" + std::string(host); }

std::string apiURL(std::string_view baseURL, std::string_view path) {
  while (!baseURL.empty() && baseURL.back() == '/') baseURL.remove_suffix(1);
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  return fmt::format("{}/api/v1/{}", baseURL, path);
}

namespace {

// The HTTP status rides in the error's code, which wrapping keeps.
class HttpStatusCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "forgejo-http-status"; }
  std::string message(int status) const override { return fmt::format("HTTP {}", status); }
};

// Error categories are compared by address, so there must be exactly one object. The
// function-local static provides it and is initialised once, even with several threads.
const HttpStatusCategory& httpStatusCategory() {
  static const HttpStatusCategory category;
  return category;
}

}  // namespace

// The one place that puts a status into an error under this category, which is what lets
// refusalStatus find it again.
Error statusRefusal(int status, std::string message) {
  return Error::system(std::error_code(status, httpStatusCategory()), std::move(message));
}

int refusalStatus(const Error& err) {
  std::error_code code = err.code();
  // The category is checked before the value: another category may use the same number for
  // something else. A transport error therefore gives 0, not a false HTTP status.
  return code.category() == httpStatusCategory() ? code.value() : 0;
}

Error refusal(int status, std::string_view body) {
  return statusRefusal(status, fmt::format("Forgejo returned HTTP {}: {}", status, trimSpace(body)));
}

// Only builds the request and sends nothing, so a bad URL is reported before any connection is
// opened.
Result<HttpRequest> newGetRequest(const std::string& url, const std::string& token) {
  if (auto err = checkURL(url)) return err;
  HttpRequest request;
  request.method = "GET";
  request.url = url;
  request.headers = {{"Authorization", "token " + token}, {"Accept", "application/json"}};
  return request;
}

// As newGetRequest, plus a content type and the body, which is taken by value and moved in to
// avoid a second copy.
Result<HttpRequest> newPostRequest(const std::string& url, const std::string& token, std::string body) {
  if (auto err = checkURL(url)) return err;
  HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Authorization", "token " + token},
                     {"Content-Type", "application/json"},
                     {"Accept", "application/json"}};
  request.body = std::move(body);
  return request;
}

Result<HttpResponse> sendRequest(const HttpRequest& request, std::chrono::milliseconds timeout) {
  // The client lives for this one call, so no connection is reused; callers with many requests
  // should keep a client and use the other overload.
  HttpClient client(timeout);
  return sendRequest(client, request);
}

// The client refuses a header value with a line break (a token cannot add
// header lines).
Result<HttpResponse> sendRequest(const HttpClient& client, const HttpRequest& request) {
  return client.send(request);
}

Result<HttpResponse> forgejoGetResponse(std::string_view baseURL, std::string_view path, const std::string& token) {
  auto request = newGetRequest(apiURL(baseURL, path), token);
  if (!request) return request.error();
  auto response = sendRequest(*request, forgejoTimeout());
  if (!response) return response.error();
  // A 3xx status that arrives here is a refusal too, not a success. The body goes into the
  // message, since the server's explanation is in it.
  if (response->status >= 300) return refusal(response->status, response->body);
  return response;
}

Result<std::string> forgejoGet(std::string_view baseURL, std::string_view path, const std::string& token) {
  auto response = forgejoGetResponse(baseURL, path, token);
  if (!response) return response.error();
  // The response is a local about to be destroyed, so its body is moved out rather than copied.
  return std::move(response->body);
}

Result<PostResponse> forgejoPost(std::string_view baseURL, std::string_view path, const std::string& token,
                                 std::string body) {
  auto request = newPostRequest(apiURL(baseURL, path), token, std::move(body));
  if (!request) return request.error();
  auto response = sendRequest(*request, forgejoTimeout());
  if (!response) return response.error();
  // Unlike forgejoGetResponse, no status is turned into an error here: an Error from this function
  // means that no response was obtained, and a caller must look at `status` itself.
  return PostResponse{std::move(response->body), response->status};
}

}  // namespace tovan::forgejo
