// The relay's metrics (beside the HTTP ones of core/server_metrics.h):
//   tovan_relay_deliveries_received_total{event}   webhook deliveries taken to relay, by event type
//   tovan_relay_deliveries_ignored_total{reason}   signed deliveries not relayed: "test", "duplicate",
//                                                 "ignored" (an event the fleet has no use for), "invalid"
//   tovan_relay_deliveries_relayed_total{event}    POSTs a listener took (answer below 300)
//   tovan_relay_deliveries_failed_total{event}     POSTs that failed, were refused or were dropped
//   tovan_relay_delivery_duration_seconds          from a delivery's arrival to a listener's answer
//   tovan_relay_registrations                      listeners registered now
#pragma once

#include <chrono>
#include <string>

#include "core/metrics.h"
#include "core/server_metrics.h"

namespace tovan::relay {

class RelayMetrics {
 public:
  explicit RelayMetrics(MetricRegistry& registry);

  ServerMetrics http;
  MetricFamily& received;
  MetricFamily& ignored;
  MetricFamily& relayed;
  MetricFamily& failed;
  MetricFamily& deliveryDuration;
  MetricFamily& registrations;

  // The fan-out's report of one POST.
  void posted(const std::string& event, bool delivered, std::chrono::duration<double> sinceArrival);
};

}  // namespace tovan::relay
