// Forgejo REST requests: URL joining under "/api/v1/", the token headers, the
// 15-second client of the pull-request style calls, whole-body reads and the
// "Forgejo returned HTTP <code>: <body>" refusal.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/http_client.h"
#include "core/result.h"

namespace tovan::forgejo {

// Time limit of forgejoGet / forgejoPost for the whole exchange (15 s; tests
// may shorten it through TOVAN_TEST_FORGEJO_TIMEOUT).
std::chrono::milliseconds forgejoTimeout();

// "https://" + host: the only scheme this family ever uses.
std::string httpsBase(std::string_view host);

// base without any trailing "/" + "/api/v1/" + path without one leading "/".
std::string apiURL(std::string_view baseURL, std::string_view path);

// The refusal of a status >= 300: "Forgejo returned HTTP <status>: <trimmed body>".
Error refusal(int status, std::string_view body);

// A refusal worded by the caller that keeps the HTTP status reachable through
// every error wrapping it (refusal() keeps it too).
Error statusRefusal(int status, std::string message);

// The HTTP status of the refusal in `err` or its causes; 0 when there is none.
int refusalStatus(const Error& err);

// GET base/api/v1/path with the token headers, 15-second limit. A status
// below 300 gives the body; any other gives refusal(); transport errors are
// returned unchanged.
Result<std::string> forgejoGet(std::string_view baseURL, std::string_view path, const std::string& token);

// The same, with the whole response (for its headers) on success.
Result<HttpResponse> forgejoGetResponse(std::string_view baseURL, std::string_view path, const std::string& token);

struct PostResponse {
  std::string body;
  int status = 0;
};

// POST the JSON body to base/api/v1/path with the token headers, 15-second
// limit. Any status is a result: each caller decides which codes are success.
Result<PostResponse> forgejoPost(std::string_view baseURL, std::string_view path, const std::string& token,
                                 std::string body);

// A POST of `body` to `url` with "Authorization: token <token>",
// "Content-Type: application/json" and "Accept: application/json". Fails only
// when the URL cannot be parsed (`parse "<url>": <reason>`).
Result<HttpRequest> newPostRequest(const std::string& url, const std::string& token, std::string body);

// A GET of `url` with "Authorization" and "Accept" headers; fails, like
// newPostRequest, only when the URL cannot be parsed.
Result<HttpRequest> newGetRequest(const std::string& url, const std::string& token);

// Sends through a fresh client with the given limit (HttpClient::kNoTimeout
// waits as long as the connection stays open). A header value holding a line
// break or NUL is refused before anything is sent, so a token can never
// smuggle extra header lines.
Result<HttpResponse> sendRequest(const HttpRequest& request, std::chrono::milliseconds timeout);

// The same through a client the caller keeps (so its connections are reused).
Result<HttpResponse> sendRequest(const HttpClient& client, const HttpRequest& request);

}  // namespace tovan::forgejo
