// The relay's metric families.
#include "relay/relay_metrics.h"

namespace tovan::relay {

namespace {

// From a loopback hop (a millisecond) to a listener that takes the whole
// 30-second time-out.
// A function, not a global: nothing of the metrics runs at a one-shot command's start.
std::vector<double> deliveryBuckets() { return {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30}; }

}  // namespace

RelayMetrics::RelayMetrics(MetricRegistry& registry)
    : http(registry),
      received(registry.counter("tovan_relay_deliveries_received_total",
                                "Signed webhook deliveries taken to relay, by event type.", {"event"})),
      ignored(registry.counter("tovan_relay_deliveries_ignored_total",
                               "Signed webhook deliveries not relayed, by reason.", {"reason"})),
      relayed(registry.counter("tovan_relay_deliveries_relayed_total",
                               "Deliveries a listener accepted, by event type.", {"event"})),
      failed(registry.counter("tovan_relay_deliveries_failed_total",
                              "Deliveries to a listener that failed, were refused or were dropped, by event type.",
                              {"event"})),
      deliveryDuration(registry.histogram("tovan_relay_delivery_duration_seconds",
                                          "Time from a webhook delivery's arrival to a listener's answer.",
                                          deliveryBuckets())),
      registrations(registry.gauge("tovan_relay_registrations", "Listeners registered now.")) {}

void RelayMetrics::posted(const std::string& event, bool delivered, std::chrono::duration<double> sinceArrival) {
  (delivered ? relayed : failed).add({event});
  if (delivered) deliveryDuration.observe({}, sinceArrival.count());
}

}  // namespace tovan::relay
