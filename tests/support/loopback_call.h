// Requests to a tovan process under test that listens on a loopback port.
#pragma once

#include <chrono>
#include <string>

#include "core/http_client.h"

namespace tovan::testing {

// `method` on http://127.0.0.1:<port><path>, with a JSON body when one is given.
Result<HttpResponse> callLoopback(const HttpClient& client, int port, const std::string& method,
                                  const std::string& path, const std::string& body = "");

// Polls GET /healthz until it answers 200 or `patience` has passed. A log
// line saying a server listens can come before its socket accepts.
bool waitUntilHealthy(const HttpClient& client, int port, std::chrono::milliseconds patience);

}  // namespace tovan::testing
