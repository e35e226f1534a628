// Forgejo's signature on a delivery: lower-case hex HMAC-SHA256 of the raw
// body with the webhook's secret, in X-Forgejo-Signature (older servers:
// X-Gitea-Signature; both: X-Hub-Signature-256 behind "sha256="). A Forgejo
// without a secret sends these headers empty, which never matches.
#pragma once

#include <string>
#include <string_view>

#include "core/http_server.h"

namespace tovan::relay {

// The signature the delivery carries, from the first of the three headers
// that is present; "" when none is.
std::string deliverySignature(const ServerRequest& request);

// Whether `signature` is the body's HMAC under `secret`, compared in
// constant time. An empty signature or secret never matches.
bool signatureMatches(std::string_view secret, std::string_view body, std::string_view signature);

}  // namespace tovan::relay
