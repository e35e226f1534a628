// The relay's HTTP endpoints:
//   POST/DELETE /register   a listener's registration (signed with the fleet
//                           secret, or unsigned under --open-registration);
//                           a DELETE leaves it departed: its events are kept,
//                           not POSTed, until it registers again or its
//                           grace runs out
//   POST /hooks/forgejo     Forgejo's deliveries, signed with the webhook secret;
//                           answered once the event is in the receivers'
//                           outboxes (journaled), not once it reached them
//   GET /healthz            liveness
//   GET /registrations      what is registered and until when, with each
//                           receiver's outbox and its repository's catch-up
//                           position (loopback only)
//   GET /fleet-check        whether the caller signs with this relay's fleet
//                           secret (`tovan doctor`); changes nothing
//   GET /metrics            Prometheus' text format (loopback and --allow-from)
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/access_table.h"
#include "core/http_server.h"
#include "core/ip_address.h"
#include "relay/outbox.h"
#include "relay/recent_deliveries.h"
#include "relay/registration_table.h"

namespace tovan::relay {

struct ServiceConfig {
  std::string webhookSecret;  // never empty when serving
  std::string fleetSecret;    // empty: registrations are not signed
  bool openRegistration = false;  // accept unsigned registrations
  std::vector<AddressRange> metricsFrom;  // besides loopback
};

class RelayMetrics;

class RelayService {
 public:
  // Without metrics nothing is counted and /metrics is not served.
  RelayService(ServiceConfig config, RegistrationTable& table, Outbox& outbox,
               std::function<int64_t()> clock, RelayMetrics* metrics = nullptr);

  void HandleRegister(const ServerRequest& request, ServerResponse& response);
  void HandleForgejo(const ServerRequest& request, ServerResponse& response);
  void HandleHealthz(const ServerRequest& request, ServerResponse& response);
  void HandleRegistrations(const ServerRequest& request, ServerResponse& response);
  // 200 {"fleet_secret":"match"} for a request signed with the fleet secret,
  // {"fleet_secret":"none"} when this relay has none; a wrong or stale
  // signature is refused by the access table (401), an unsigned request
  // with 401 "not signed with the fleet secret".
  void HandleFleetCheck(const ServerRequest& request, ServerResponse& response);

  // Who may call each endpoint: the signatures are checked by the handlers
  // themselves; the listing of registrations is for this host only.
  std::shared_ptr<const AccessTable> access() const { return access_; }

  // Who is registered now: the outboxes of everyone else are dropped.
  void retainRegisteredReceivers();
  // Holds the outboxes of the receivers whose registrations have all
  // departed (at start, from the restored table).
  void holdDepartedReceivers();
  // Drops the expired registrations; a departed one past its grace takes
  // its kept events with it, in one log line. Returns how many expired.
  size_t expireRegistrations();

  // Registers the endpoints and their access table; the service must
  // outlive the server.
  void addRoutes(HttpServer& server);

 private:
  void refused(const std::string& route, const std::string& reason);

  const ServiceConfig config_;
  RegistrationTable& table_;
  Outbox& outbox_;
  RecentDeliveries recent_;
  const std::function<int64_t()> clock_;
  RelayMetrics* const metrics_;
  std::shared_ptr<const AccessTable> access_;
};

}  // namespace tovan::relay
