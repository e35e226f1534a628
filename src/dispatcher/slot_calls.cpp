// The two calls to a slot's wakeup listener: the identity check on
// "/healthz" and a JSON POST to "/wakeup". Neither logs nor retries.
#include <fmt/format.h>

#include "core/time.h"
#include "dispatcher/dispatcher.h"
#include "dispatcher/trim_space.h"
#include "identity/hop_signature.h"
#include "identity/slot_identity_check.h"

namespace tovan::dispatcher {

Error Dispatcher::verifySlotIdentity(const SlotConfig& slot) const {
  SlotIdentity identity = checkSlotIdentity(*client_, slot.url, slot.name, fleetSecret_);
  health_->recordSlot(slot.name, identity, Time::now());
  return identity.error(slot.name);
}

void Dispatcher::checkSlots() const {
  for (const auto& [name, config] : configs_) (void)verifySlotIdentity(config);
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
