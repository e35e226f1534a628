// The webhook relay protocol: registration record and the register /
// deregister call.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"
#include "core/http_client.h"
#include "core/result.h"

namespace tovan {

struct AgentRegistration {
  std::string repo;    // "repo", always
  int64_t issue = 0;   // "issue", left out when 0
  std::string branch;  // "branch", left out when empty
  std::string url;     // "url", always

  std::string toJson() const;  // compact, fields in this order
};

// POST (register/renew) or DELETE (deregister) the registration to `url`
// (the relay base URL + "/register"). Status < 300 is success; otherwise
// "relay returned HTTP <status>: <body>". Transport errors are returned
// unchanged. `timeout` bounds the call; kNoTimeout waits for ever. With a
// fleet secret the call is signed (X-Tovan-Timestamp, X-Tovan-Signature).
// A --relay value without a scheme ("127.0.0.1:8080") is refused as a usage
// error that gives the corrected URL ("http://127.0.0.1:8080").
Error checkRelayFlag(const std::string& url);

Error relayCall(const std::string& method, const std::string& url, const std::string& repo,
                int64_t issue, const std::string& branch, const std::string& listenerURL,
                std::chrono::milliseconds timeout = HttpClient::kNoTimeout, std::string_view fleetSecret = {});

// What the relay did with a registration it accepted, as its answer says:
// {"registration":"added"} (it had none: the first, or one it lost) or
// {"registration":"renewed"}; Unknown from a relay that says neither.
enum class RelayRegistration { Unknown, Added, Renewed };

// The POST of relayCall, with what the relay did.
Result<RelayRegistration> relayRegister(const std::string& url, const std::string& repo, int64_t issue,
                                        const std::string& branch, const std::string& listenerURL,
                                        std::chrono::milliseconds timeout, std::string_view fleetSecret);

// The relay's answer to an accepted POST (see RelayRegistration).
std::string relayRegistrationAnswer(RelayRegistration what);

}  // namespace tovan
