// The two calls to a slot's wakeup listener: the identity check on
// "/healthz" and a JSON POST to "/wakeup". Neither logs nor retries.
#include <fmt/format.h>

#include "core/json.h"
#include "core/quote.h"
#include "dispatcher/dispatcher.h"
#include "dispatcher/trim_space.h"
#include "identity/hop_signature.h"
#include "identity/slot_proof.h"

namespace tovan::dispatcher {

Error Dispatcher::verifySlotIdentity(const SlotConfig& slot) const {
  HttpRequest request;
  request.url = slot.url + "/healthz";
  // With a fleet secret the listener must prove it holds it, so a process
  // that took the slot's port is never taken for the slot.
  std::string challenge;
  if (!fleetSecret_.empty()) {
    challenge = newChallenge();
    if (challenge.empty()) return Error::make("no random source for the identity challenge");
    request.headers.push_back({std::string(kChallengeHeader), challenge});
  }
  signHop(request, fleetSecret_);
  auto response = client_->send(request);
  if (!response) return Error::wrap("healthz unreachable", response.error());
  if (response->status != 200) return Error::make(fmt::format("healthz returned {}", response->status));
  if (!fleetSecret_.empty() && !proofMatches(fleetSecret_, challenge, slot.name, response->header(kProofHeader))) {
    return Error::make("identity not proven: the listener did not answer the challenge with the fleet secret");
  }
  // An answer without a readable name passes: older listeners send none.
  auto doc = parseJson(response->body);
  if (!doc || !doc->is_object()) return {};
  std::string reported;
  if (readField(*doc, "slot", reported) || reported.empty()) return {};
  if (reported == slot.name) return {};
  return Error::make("identity mismatch: expected " + quote(slot.name) + ", got " + quote(reported));
}

Error Dispatcher::postToSlot(const SlotConfig& slot, std::string_view body, const std::string& delivery) const {
  HttpRequest request;
  request.method = "POST";
  request.url = slot.url + "/wakeup";
  request.headers = {{"Content-Type", "application/json"}};
  // The same id on every try of one dispatch, so the listener writes it once;
  // set before signing, which covers it.
  if (!delivery.empty()) request.headers.push_back({std::string(kHopDeliveryHeader), delivery});
  request.body = std::string(body);
  signHop(request, fleetSecret_);
  auto response = client_->send(request);
  if (!response) return response.error();
  if (response->status < 300) return {};
  return Error::make(
      fmt::format("slot returned HTTP {}: {}", response->status, trimSpace(response->body)));
}

}  // namespace tovan::dispatcher
