// The relay's metrics (beside the HTTP ones of core/server_metrics.h):
//   tovan_relay_deliveries_received_total{event,source}  events taken to relay, by event type and by how
//                                                 they came: "webhook", or "catch_up" (a comment listed
//                                                 from Forgejo that no webhook brought)
//   tovan_relay_deliveries_ignored_total{reason}   signed deliveries not relayed: "test", "duplicate",
//                                                 "ignored" (an event the fleet has no use for), "invalid"
//   tovan_relay_deliveries_relayed_total{event}    POSTs a listener took (answer below 300)
//   tovan_relay_deliveries_failed_total{event}     deliveries given up: refused, too old, beyond the bound,
//                                                 or their receiver gone (expired, or departed and not back)
//   tovan_relay_delivery_retries_total{event}      tries that failed and are to be repeated
//   tovan_relay_delivery_duration_seconds          from a delivery's arrival to a listener's answer
//   tovan_relay_registrations                      listeners registered now
//   tovan_relay_registrations_departed             deregistered ones whose events are kept for their return
#pragma once

#include <chrono>
#include <string>

#include "core/metrics.h"
#include "core/server_metrics.h"
#include "relay/outbox.h"

namespace tovan::relay {

class RelayMetrics {
 public:
  explicit RelayMetrics(MetricRegistry& registry);

  ServerMetrics http;
  MetricFamily& received;
  MetricFamily& ignored;
  MetricFamily& relayed;
  MetricFamily& failed;
  MetricFamily& retries;
  MetricFamily& deliveryDuration;
  MetricFamily& registrations;
  MetricFamily& departed;

  // The outbox's report of one try (OutboxSettings::onOutcome).
  void outcome(const OutboxEvent& event, DeliveryOutcome outcome);
};

}  // namespace tovan::relay
