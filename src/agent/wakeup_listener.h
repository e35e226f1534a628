// The wakeup listener's HTTP endpoints: "/wakeup" turns a notification into a
// WAKEUP line (and buffers it), "/pending" hands the buffer over, "/healthz"
// names the slot for the dispatcher's identity check. Each notification is
// logged with its event type, issue and sender's address (never its body).
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "agent/pending_queue.h"
#include "agent/written_deliveries.h"
#include "agent/wakeup_output.h"
#include "core/http_server.h"

namespace tovan::agent {

struct ListenerConfig {
  std::string slot;                 // empty when unknown
  std::set<std::string> events;     // empty: every event type
  std::set<std::string> workflows;  // empty: every workflow
  // With a fleet secret, "/healthz" proves the slot's identity to the
  // dispatcher (who may deliver is the access table's: wakeup_access.h).
  std::string fleetSecret;
  // When set, a notification it refuses is answered 200 and goes nowhere:
  // neither into the WAKEUP output nor into "/pending" (commenter_filter.h).
  std::function<bool(std::string_view body)> admits;
};

class WakeupMetrics;

class WakeupListener {
 public:
  // `followRoom`, when set, is told the "matrix_room_id" of every notification
  // that carries one.
  // `deliveries`, when given, makes a notification carrying a delivery id
  // (X-Tovan-Delivery) written once however often it is delivered.
  // Without metrics nothing is counted and /metrics is not served.
  WakeupListener(ListenerConfig config, PendingQueue& pending, WakeupOutput& output,
                 std::function<void(const std::string& roomID)> followRoom = {},
                 WrittenDeliveries* deliveries = nullptr, WakeupMetrics* metrics = nullptr);

  void HandleWakeup(const ServerRequest& request, ServerResponse& response);
  void HandlePending(const ServerRequest& request, ServerResponse& response);
  void HandleHealthz(const ServerRequest& request, ServerResponse& response);

  // Registers the endpoints (and "/metrics" with metrics); the listener must outlive the server.
  void addRoutes(HttpServer& server);

 private:
  const ListenerConfig config_;
  PendingQueue& pending_;
  WakeupOutput& output_;
  const std::function<void(const std::string&)> followRoom_;
  WrittenDeliveries* const deliveries_;
  WakeupMetrics* const metrics_;

  // Buffers the notification and writes its line (unless filtered out);
  // logs it with its sender's address `from`.
  Error take(const std::string& body, const std::string& from);
};

}  // namespace tovan::agent
