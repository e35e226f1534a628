// Signed hops between tovan hosts. With a fleet secret, a sender adds
//   X-Tovan-Timestamp: <Unix seconds>
//   X-Tovan-Signature: sha256=<hex HMAC-SHA256 of "<timestamp>.<body>">
// and a receiver that has the secret accepts the request from any address
// when the signature is right and no more than five minutes off its clock.
// A bad or stale signature is refused; an unsigned request is left to the
// receiver's address rules.
//
// A hop that carries a delivery id (X-Tovan-Delivery: the same on every retry
// of one delivery, so that a receiver acts once on it) has the id signed too:
// the HMAC is then over "<timestamp>.<delivery id>.<body>". Ids are 1-128
// characters of [A-Za-z0-9._:-]; a malformed id makes the hop Bad. Bodies are
// JSON objects, which begin with "{", so no unsigned-id message can pass for
// one with an id or the other way round.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/access_table.h"
#include "core/http_client.h"
#include "core/http_server.h"

namespace tovan {

inline constexpr std::string_view kHopTimestampHeader = "X-Tovan-Timestamp";
inline constexpr std::string_view kHopSignatureHeader = "X-Tovan-Signature";
inline constexpr std::string_view kHopDeliveryHeader = "X-Tovan-Delivery";
inline constexpr size_t kMaxDeliveryIdLength = 128;
inline constexpr std::chrono::seconds kHopWindow{300};
// The answer to a signature that does not match: the two hosts' secrets differ.
inline constexpr std::string_view kBadSignature =
    "bad signature: the sender's fleet secret differs from this server's; every tovan host needs the same one "
    "(TOVAN_FLEET_SECRET or ~/.config/tovan/fleet-secret)";

// Whether `id` may stand in X-Tovan-Delivery.
bool isValidDeliveryId(std::string_view id);

// "sha256=<hex>" for the body sent at `unixSeconds` (with its delivery id,
// when it has one).
std::string hopSignature(std::string_view secret, int64_t unixSeconds, std::string_view body,
                         std::string_view deliveryId = {});

// Adds both headers to the request (over its body and its X-Tovan-Delivery
// header as they stand); does nothing when the secret is empty.
void signHop(HttpRequest& request, std::string_view secret, int64_t unixSeconds);
void signHop(HttpRequest& request, std::string_view secret);  // at the current time

enum class HopVerdict {
  Unsigned,  // neither header: the receiver's address rules decide
  Valid,     // signed with the secret, within the window
  Bad,       // a header missing or malformed, or a signature that does not match
  Stale,     // the right signature, but more than five minutes off
};

// How a request stands; a receiver without a secret treats every request as
// Unsigned.
HopVerdict verifyHop(const ServerRequest& request, std::string_view secret, int64_t nowUnixSeconds);

// The receivers' rule for a route of their access table: a Valid request is
// admitted from any address, a Bad or Stale one refused with 401, and an
// unsigned one (or any, without a secret) left to `unsignedRule`.
AccessRule signedHopOr(std::string secret, AccessRule unsignedRule);

// The check of a receiver without an access table, run first: a Bad or Stale request is answered 401 and
// the line to log (naming the path and the peer, never a signature) is
// returned; otherwise the response is untouched and the line is empty.
// `verdict`, when given, receives how the request stands (a Valid request
// may bypass the address rules).
std::string refuseBadHop(const ServerRequest& request, ServerResponse& response, std::string_view secret,
                         HopVerdict* verdict = nullptr);

}  // namespace tovan
