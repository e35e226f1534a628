// The identity check of a slot's wakeup listener, as the dispatcher makes it
// before handing over work and as `tovan doctor` makes it: GET "/healthz"
// with a fresh challenge (when there is a fleet secret) and read what the
// answer says of the listener, so that "no answer", "another name" and "a
// different fleet secret" are told apart instead of all looking the same.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"
#include "core/http_client.h"

namespace tovan {

enum class SlotIdentityOutcome {
  Proven,       // answers with the configured name (and proves the secret, when there is one)
  Unreachable,  // no HTTP answer at all
  BadStatus,    // an answer other than 200
  Misnamed,     // a listener that calls itself by another name (proven with the secret, when there is one)
  NoProof,      // no answer to the challenge: the listener has no fleet secret
  WrongSecret,  // an answer to the challenge made with another secret
};

struct SlotIdentity {
  SlotIdentityOutcome outcome = SlotIdentityOutcome::Proven;
  std::string reportedName;  // the "slot" of the answer; empty when none
  std::string detail;        // the transport failure, or the status
  int status = 0;            // the HTTP status, when there was an answer

  bool proven() const { return outcome == SlotIdentityOutcome::Proven; }
  // The failure for log lines and errors, saying what failed; none when proven:
  //   "healthz unreachable: <cause>" (no answer), "healthz returned <status>",
  //   "identity mismatch: expected \"a\", got \"b\"" (wrong name),
  //   "identity not proven: the listener answered without a proof of the fleet secret (it has none)",
  //   "identity not proven: the listener's proof was made with another fleet secret".
  Error error(std::string_view configuredName) const;
  // A word for listings: "ok", "unreachable", "bad_status", "misnamed", "no_proof", "wrong_secret".
  std::string_view word() const;
};

// Asks the listener at `baseURL` (no trailing "/") who it is. With a
// non-empty `fleetSecret` the request carries a challenge and is signed; a
// listener that proves the secret under another name counts as Misnamed, not
// as a wrong secret. Without a secret an answer without a readable name
// passes (older listeners send none).
SlotIdentity checkSlotIdentity(const HttpClient& client, const std::string& baseURL, std::string_view configuredName,
                               std::string_view fleetSecret);

}  // namespace tovan
