// Handlers of the wakeup listener.
#include "agent/wakeup_listener.h"

#include "agent/wakeup_filters.h"
#include "agent/wakeup_line.h"
#include "agent/wakeup_metrics.h"
#include "core/json.h"
#include "core/log.h"
#include "identity/hop_signature.h"
#include "identity/slot_proof.h"

namespace tovan::agent {

WakeupListener::WakeupListener(ListenerConfig config, PendingQueue& pending, WakeupOutput& output,
                               std::function<void(const std::string&)> followRoom, WrittenDeliveries* deliveries,
                               WakeupMetrics* metrics)
    : config_(std::move(config)),
      pending_(pending),
      output_(output),
      followRoom_(std::move(followRoom)),
      deliveries_(deliveries),
      metrics_(metrics) {}

namespace {

// The issue number of a notification, "" when it names none: a number only,
// so nothing a peer wrote reaches the log through it.
std::string issueOf(std::string_view body) {
  auto value = parseJson(body);
  if (!value || !value->is_object()) return "";
  auto it = value->find("issue");
  if (it == value->end() || !it->is_number_integer()) return "";
  return std::to_string(it->get<int64_t>());
}

}  // namespace

void WakeupListener::HandleWakeup(const ServerRequest& request, ServerResponse& response) {
  const auto started = std::chrono::steady_clock::now();
  struct Timed {
    WakeupMetrics* metrics;
    std::chrono::steady_clock::time_point started;
    ~Timed() {
      if (metrics != nullptr) {
        metrics->handling.observe({}, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
      }
    }
  } timed{metrics_, started};
  if (request.method != "POST") return response.text(405, "method not allowed");
  // Nothing buffered may be beyond what "/pending" can write back.
  if (jsonNestedTooDeep(request.body)) {
    return response.text(400, "JSON nested more than " + std::to_string(kMaxJsonDepth) + " levels deep");
  }
  // A delivery tried again (its answer lost, its sender restarted) is
  // answered as before and written no second time.
  const std::string delivery = request.header(kHopDeliveryHeader);
  if (logEnabled(LogLevel::Debug)) {
    logDebug("wakeup", "hop received",
             {{"delivery", isValidDeliveryId(delivery) ? delivery : "none"},
              {"event", eventLabel(readNotificationKeys(request.body).event)},
              {"from", request.remoteAddr}});
  }
  Error err;
  if (deliveries_ != nullptr && isValidDeliveryId(delivery)) {
    auto outcome = deliveries_->once(delivery, [&] { return take(request.body, request.remoteAddr); });
    if (outcome.repeat) logDebug("wakeup", "delivery written before; not written again", {{"delivery", delivery}});
    err = outcome.error;
  } else {
    err = take(request.body, request.remoteAddr);
  }
  // A line that did not reach the file must not be acknowledged: the
  // dispatcher then tries another slot rather than count this one as told.
  if (err) return response.text(500, err.message());
  response.status = 200;
}

Error WakeupListener::take(const std::string& body, const std::string& from) {
  // A refused notification goes nowhere, and is answered 200 all the same.
  if (config_.admits && !config_.admits(body)) {
    if (metrics_ != nullptr) metrics_->dropped.add({eventLabel(readNotificationKeys(body).event)});
    return {};
  }
  // What the agent reads, here and from "/pending", is one line without
  // hidden text. Buffered before any filter, so an agent recovering from
  // "/pending" sees every notification.
  const std::string payload = wakeupPayload(body);
  pending_.Enqueue(payload);
  const NotificationKeys keys = readNotificationKeys(body);
  LogFields fields{{"event", eventLabel(keys.event)}};
  if (std::string issue = issueOf(body); !issue.empty()) fields.push_back({"issue", issue});
  fields.push_back({"from", from});
  if (passesFilters(keys, config_.events, config_.workflows)) {
    if (auto err = output_.writeLine(payload)) {
      logError("wakeup", "notification not written: " + err.message(), fields);
      return err;
    }
    logInfo("wakeup", "notification written", fields);
    if (metrics_ != nullptr) metrics_->written.add({eventLabel(keys.event)});
  } else {
    logInfo("wakeup", "notification filtered out", fields);
    if (metrics_ != nullptr) metrics_->filtered.add({eventLabel(keys.event)});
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
  if (metrics_ != nullptr) metrics_->http.attach(server);
}

}  // namespace tovan::agent
