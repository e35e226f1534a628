// Signing and checking the X-Tovan-* headers of a hop between tovan hosts.
#include "identity/hop_signature.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>

#include <fmt/format.h>

#include "core/hmac.h"
#include "core/time.h"

namespace tovan {

namespace {

constexpr std::string_view kSignaturePrefix = "sha256=";

// Gives "1700000000.abc.BODY" with a delivery id and "1700000000.BODY" without one. Signing and
// checking both build their text here; a change to the layout makes hosts running the old and the
// new form refuse each other's calls.
std::string signedMessage(std::string_view timestamp, std::string_view deliveryId, std::string_view body) {
  std::string message(timestamp);
  message += '.';
  if (!deliveryId.empty()) {
    message.append(deliveryId);
    message += '.';
  }
  message.append(body);
  return message;
}

std::string requestDeliveryId(const HttpRequest& request) {
  for (const auto& h : request.headers) {
    // Header names do not depend on case. The lengths are compared first because std::equal takes
    // its count from h.name alone and would otherwise read past the end of the shorter constant.
    if (h.name.size() == kHopDeliveryHeader.size() &&
        std::equal(h.name.begin(), h.name.end(), kHopDeliveryHeader.begin(),
                   [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) ==
                                               std::tolower(static_cast<unsigned char>(b)); })) {
      return h.value;
    }
  }
  return {};
}

}  // namespace

// An empty id is invalid here, so verifyHop calls this only when an id was sent, a hop without one
// being allowed.
bool isValidDeliveryId(std::string_view id) {
  if (id.empty() || id.size() > kMaxDeliveryIdLength) return false;
  for (char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == ':' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string hopSignature(std::string_view secret, int64_t unixSeconds, std::string_view body,
                         std::string_view deliveryId) {
  return std::string(kSignaturePrefix) +
         hmacSha256Hex(secret, signedMessage(std::to_string(unixSeconds), deliveryId, body));
}

// Call this last, once the body and any delivery header are set: the signature covers both as they
// stand now, and a later change makes the receiver answer Bad. Headers are appended, not replaced,
// so sign a request once. With an empty secret the request goes out unsigned.
void signHop(HttpRequest& request, std::string_view secret, int64_t unixSeconds) {
  if (secret.empty()) return;
  request.headers.push_back({std::string(kHopTimestampHeader), std::to_string(unixSeconds)});
  // Marked a credential so that it never follows a redirect to another host.
  request.headers.push_back(
      {std::string(kHopSignatureHeader),
       hopSignature(secret, unixSeconds, request.body, requestDeliveryId(request)), true});
}

void signHop(HttpRequest& request, std::string_view secret) {
  signHop(request, secret, Time::now().unixSeconds());
}

// Unsigned means there is no secret to check with or that both headers are absent. If just one is
// absent the verdict is Bad: a missing timestamp fails the parse, a missing signature the
// comparison.
HopVerdict verifyHop(const ServerRequest& request, std::string_view secret, int64_t nowUnixSeconds) {
  if (secret.empty()) return HopVerdict::Unsigned;
  const std::string timestamp = request.header(kHopTimestampHeader);
  const std::string signature = request.header(kHopSignatureHeader);
  if (timestamp.empty() && signature.empty()) return HopVerdict::Unsigned;
  int64_t sentAt = 0;
  const char* end = timestamp.data() + timestamp.size();
  auto [ptr, ec] = std::from_chars(timestamp.data(), end, sentAt);
  // The number must fill the whole header: "1700000000x" stops at the x, so ptr is not end, and a
  // value too large for int64_t sets ec.
  if (timestamp.empty() || ec != std::errc() || ptr != end) return HopVerdict::Bad;
  const std::string deliveryId = request.header(kHopDeliveryHeader);
  if (!deliveryId.empty() && !isValidDeliveryId(deliveryId)) return HopVerdict::Bad;
  // The signature covers the timestamp as sent, so its text is what is hashed.
  const std::string expected =
      std::string(kSignaturePrefix) + hmacSha256Hex(secret, signedMessage(timestamp, deliveryId, request.body));
  // Compared in constant time, so that the time taken does not tell how much of a guess was right.
  // Age is tested only afterwards, so Stale is reported only for a signature that matched.
  if (!constantTimeEqual(expected, signature)) return HopVerdict::Bad;
  // The distance counts in both directions, as the sender's clock may be ahead: 1000 against 1400
  // gives 400 either way round.
  const int64_t skew = nowUnixSeconds > sentAt ? nowUnixSeconds - sentAt : sentAt - nowUnixSeconds;
  if (skew > kHopWindow.count()) return HopVerdict::Stale;
  return HopVerdict::Valid;
}

// Only a request with verdict Unsigned reaches unsignedRule. A bad or stale signature is refused
// at once and cannot fall back on the other rule. The returned rule owns its copy of the secret
// and reads the clock on each request.
AccessRule signedHopOr(std::string secret, AccessRule unsignedRule) {
  return [secret = std::move(secret), unsignedRule = std::move(unsignedRule)](const ServerRequest& request) {
    switch (verifyHop(request, secret, Time::now().unixSeconds())) {
      case HopVerdict::Valid:
        return AccessVerdict::admit();
      case HopVerdict::Bad:
        return AccessVerdict::refuse(std::string(kBadSignature), 401, "signature");
      case HopVerdict::Stale:
        return AccessVerdict::refuse("signature older than five minutes (or clocks apart)", 401, "signature");
      case HopVerdict::Unsigned:
        break;
    }
    return unsignedRule(request);
  };
}

// A non-empty result is the line to log, and the 401 is then already in the response, so the
// caller should stop. An empty result covers both Valid and Unsigned; a caller that must tell them
// apart passes verdict, which may be null.
std::string refuseBadHop(const ServerRequest& request, ServerResponse& response, std::string_view secret,
                         HopVerdict* verdict) {
  const HopVerdict v = verifyHop(request, secret, Time::now().unixSeconds());
  if (verdict != nullptr) *verdict = v;
  if (v == HopVerdict::Bad) {
    response.text(401, std::string(kBadSignature));
    return fmt::format("refusing {} {} from {}: {}", request.method, request.path, request.remoteAddr, kBadSignature);
  }
  if (v == HopVerdict::Stale) {
    response.text(401, "stale signature");
    return fmt::format("refusing {} {} from {}: signature older than five minutes (or clocks apart)",
                       request.method, request.path, request.remoteAddr);
  }
  return {};
}

}  // namespace tovan
