// Picking and checking the signature of a Forgejo delivery.
#include "relay/forgejo_signature.h"

#include <algorithm>
#include <cctype>

#include "core/hmac.h"

namespace tovan::relay {

namespace {

// Finds a delivery's signature and checks it against the body. Presence is tested apart from the
// value, so a header that is present but empty is returned as "" and refused by signatureMatches,
// without falling back to a later header.
bool hasHeader(const ServerRequest& request, std::string_view name) {
  for (const auto& h : request.headers) {
    if (h.name.size() == name.size() &&
        std::equal(h.name.begin(), h.name.end(), name.begin(),
                   [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) ==
                                               std::tolower(static_cast<unsigned char>(b)); })) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string deliverySignature(const ServerRequest& request) {
  if (hasHeader(request, "X-Forgejo-Signature")) return request.header("X-Forgejo-Signature");
  if (hasHeader(request, "X-Gitea-Signature")) return request.header("X-Gitea-Signature");
  std::string hub = request.header("X-Hub-Signature-256");
  constexpr std::string_view kPrefix = "sha256=";
  // "sha256=ab12" gives "ab12"; a value without the prefix counts as no signature.
  if (hub.compare(0, kPrefix.size(), kPrefix) != 0) return {};
  return hub.substr(kPrefix.size());
}

bool signatureMatches(std::string_view secret, std::string_view body, std::string_view signature) {
  // Anyone can compute an HMAC under an empty secret, so that case is refused before comparing.
  if (secret.empty() || signature.empty()) return false;
  return constantTimeEqual(hmacSha256Hex(secret, body), signature);
}

}  // namespace tovan::relay
