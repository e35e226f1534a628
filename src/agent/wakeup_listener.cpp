// Handlers of the wakeup listener.
#include "agent/wakeup_listener.h"

#include "agent/wakeup_filters.h"
#include "agent/wakeup_line.h"
#include "core/json.h"
#include "identity/hop_signature.h"
#include "identity/slot_proof.h"

namespace tovan::agent {

WakeupListener::WakeupListener(ListenerConfig config, PendingQueue& pending, WakeupOutput& output,
                               std::function<void(const std::string&)> followRoom, WrittenDeliveries* deliveries)
    : config_(std::move(config)),
      pending_(pending),
      output_(output),
      followRoom_(std::move(followRoom)),
      deliveries_(deliveries) {}

void WakeupListener::HandleWakeup(const ServerRequest& request, ServerResponse& response) {
  if (request.method != "POST") return response.text(405, "method not allowed");
  // Nothing buffered may be beyond what "/pending" can write back.
  if (jsonNestedTooDeep(request.body)) {
    return response.text(400, "JSON nested more than " + std::to_string(kMaxJsonDepth) + " levels deep");
  }
  // A delivery tried again (its answer lost, its sender restarted) is
  // answered as before and written no second time.
  const std::string delivery = request.header(kHopDeliveryHeader);
  Error err;
  if (deliveries_ != nullptr && isValidDeliveryId(delivery)) {
    err = deliveries_->once(delivery, [&] { return take(request.body); }).error;
  } else {
    err = take(request.body);
  }
  // A line that did not reach the file must not be acknowledged: the
  // dispatcher then tries another slot rather than count this one as told.
  if (err) return response.text(500, err.message());
  response.status = 200;
}

Error WakeupListener::take(const std::string& body) {
  // A refused notification goes nowhere, and is answered 200 all the same.
  if (config_.admits && !config_.admits(body)) return {};
  // What the agent reads, here and from "/pending", is one line without
  // hidden text. Buffered before any filter, so an agent recovering from
  // "/pending" sees every notification.
  const std::string payload = wakeupPayload(body);
  pending_.Enqueue(payload);
  const NotificationKeys keys = readNotificationKeys(body);
  if (passesFilters(keys, config_.events, config_.workflows)) {
    if (auto err = output_.writeLine(payload)) return err;
  }
  if (followRoom_ && !keys.matrixRoomID.empty()) followRoom_(keys.matrixRoomID);
  return {};
}

void WakeupListener::HandlePending(const ServerRequest& request, ServerResponse& response) {
  if (request.method != "GET") return response.text(405, "method not allowed");
  response.json(200, pendingAnswer(pending_.Drain()));
}

void WakeupListener::HandleHealthz(const ServerRequest& request, ServerResponse& response) {
  response.status = 200;
  // The dispatcher's challenge, answered only by a listener with the fleet secret.
  if (const std::string challenge = request.header(kChallengeHeader);
      !config_.fleetSecret.empty() && !challenge.empty() && challenge.size() <= 128) {
    response.setHeader(std::string(kProofHeader), slotProof(config_.fleetSecret, challenge, config_.slot));
  }
  if (config_.slot.empty()) return;
  OrderedJson health = OrderedJson::object();
  health["slot"] = config_.slot;
  health["status"] = "ok";
  response.json(200, toJson(health));
}

void WakeupListener::addRoutes(HttpServer& server) {
  server.handle("/wakeup", [this](const ServerRequest& q, ServerResponse& r) { HandleWakeup(q, r); });
  server.handle("/pending", [this](const ServerRequest& q, ServerResponse& r) { HandlePending(q, r); });
  server.handle("/healthz", [this](const ServerRequest& q, ServerResponse& r) { HandleHealthz(q, r); });
}

}  // namespace tovan::agent
