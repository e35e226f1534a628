#include "support/loopback_call.h"

#include <thread>

namespace tovan::testing {

Result<HttpResponse> callLoopback(const HttpClient& client, int port, const std::string& method,
                                  const std::string& path, const std::string& body) {
  HttpRequest r;
  r.method = method;
  r.url = "http://127.0.0.1:" + std::to_string(port) + path;
  r.body = body;
  if (!body.empty()) r.headers = {{"Content-Type", "application/json"}};
  return client.send(r);
}

bool waitUntilHealthy(const HttpClient& client, int port, std::chrono::milliseconds patience) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (true) {
    // A failed call counts as not ready yet. The deadline is checked only afterwards, so even zero
    // patience gets one attempt.
    if (auto r = callLoopback(client, port, "GET", "/healthz"); r && r->status == 200) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

}  // namespace tovan::testing
