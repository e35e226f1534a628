// The listener identity check (see slot_identity_check.h).
#include "identity/slot_identity_check.h"

#include <fmt/format.h>

#include "core/json.h"
#include "core/quote.h"
#include "identity/hop_signature.h"
#include "identity/slot_proof.h"

namespace tovan {

// Asks a listener's /healthz which slot it is and sorts the answer into one outcome, which error()
// words for people and word() as a short token. checkSlotIdentity fills a single SlotIdentity on
// the way and returns at the first finding: no response, then a status other than 200, then the
// proof and the name. error() relies on the field that goes with the outcome: detail, status or
// reportedName.
Error SlotIdentity::error(std::string_view configuredName) const {
  switch (outcome) {
    case SlotIdentityOutcome::Proven:
      return {};
    case SlotIdentityOutcome::Unreachable:
      return Error::make("healthz unreachable: " + detail);
    case SlotIdentityOutcome::BadStatus:
      return Error::make(fmt::format("healthz returned {}", status));
    case SlotIdentityOutcome::Misnamed:
      return Error::make("identity mismatch: expected " + quote(std::string(configuredName)) + ", got " +
                         quote(reportedName));
    case SlotIdentityOutcome::NoProof:
      return Error::make(
          "identity not proven: the listener answered without a proof of the fleet secret (it has none)");
    case SlotIdentityOutcome::WrongSecret:
      return Error::make("identity not proven: the listener's proof was made with another fleet secret");
  }
  return {};
}

std::string_view SlotIdentity::word() const {
  switch (outcome) {
    case SlotIdentityOutcome::Proven: return "ok";
    case SlotIdentityOutcome::Unreachable: return "unreachable";
    case SlotIdentityOutcome::BadStatus: return "bad_status";
    case SlotIdentityOutcome::Misnamed: return "misnamed";
    case SlotIdentityOutcome::NoProof: return "no_proof";
    case SlotIdentityOutcome::WrongSecret: return "wrong_secret";
  }
  return "ok";
}

SlotIdentity checkSlotIdentity(const HttpClient& client, const std::string& baseURL, std::string_view configuredName,
                               std::string_view fleetSecret) {
  SlotIdentity out;
  HttpRequest request;
  request.url = baseURL + "/healthz";
  // With a fleet secret the listener must prove it holds it, so a process
  // that took the slot's port is never taken for the slot.
  std::string challenge;
  if (!fleetSecret.empty()) {
    challenge = newChallenge();
    if (challenge.empty()) {
      // Without a challenge there is nothing for the listener to prove, so the check ends before a
      // request is sent; detail tells this case from a failed connection.
      out.outcome = SlotIdentityOutcome::Unreachable;
      out.detail = "no random source for the identity challenge";
      return out;
    }
    request.headers.push_back({std::string(kChallengeHeader), challenge});
  }
  signHop(request, fleetSecret);
  auto response = client.send(request);
  if (!response) {
    out.outcome = SlotIdentityOutcome::Unreachable;
    out.detail = response.error().message();
    return out;
  }
  // Stored before the test because error() prints it for BadStatus.
  out.status = response->status;
  if (response->status != 200) {
    out.outcome = SlotIdentityOutcome::BadStatus;
    out.detail = fmt::format("HTTP {}", response->status);
    return out;
  }
  if (auto doc = parseJson(response->body); doc && doc->is_object()) {
    // A field that cannot be read counts as no name, as does a body that is no JSON object;
    // neither ends the check.
    if (readField(*doc, "slot", out.reportedName)) out.reportedName.clear();
  }
  const bool named = !out.reportedName.empty();
  if (!fleetSecret.empty()) {
    // The listener proves the secret under its own name.
    const std::string proof = response->header(kProofHeader);
    if (proof.empty()) {
      out.outcome = SlotIdentityOutcome::NoProof;
    } else if (proofMatches(fleetSecret, challenge, configuredName, proof)) {
      // The proof holds under the configured name, but a body that reports a different one still
      // makes it Misnamed. A body without a name does not contradict the proof.
      out.outcome = named && out.reportedName != configuredName ? SlotIdentityOutcome::Misnamed
                                                               : SlotIdentityOutcome::Proven;
    } else if (proofMatches(fleetSecret, challenge, out.reportedName, proof)) {
      // With "tovan-slot-3" configured, a listener that proves the same secret as "tovan-slot-4"
      // and reports that name lands here, so a mix-up of slots is not reported as a wrong secret.
      out.outcome = SlotIdentityOutcome::Misnamed;  // the right secret, another name (or none)
    } else {
      out.outcome = SlotIdentityOutcome::WrongSecret;
    }
    return out;
  }
  // Without a fleet secret only the reported name is compared, and an answer that gives no name
  // counts as Proven.
  out.outcome = named && out.reportedName != configuredName ? SlotIdentityOutcome::Misnamed
                                                           : SlotIdentityOutcome::Proven;
  return out;
}

}  // namespace tovan
