// The relay's metric families.
#include "relay/relay_metrics.h"

#include "core/json.h"

namespace tovan::relay {

namespace {

// From a loopback hop (a millisecond) to a listener that takes the whole
// 30-second time-out.
// A function, not a global: nothing of the metrics runs at a one-shot command's start.
std::vector<double> deliveryBuckets() { return {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 30}; }

}  // namespace

// Creates the relay's metric families in the given registry and turns the outcome of each delivery
// try into counts and a duration. The members are references to what the registry returns, so
// those families must outlive this object. Values passed to add follow the order of the label
// names given here: for received, the event type first and then the source. Only the per-try
// families are fed by outcome; the webhook handler and the catch-up count received events, and the
// service sets the gauges.
RelayMetrics::RelayMetrics(MetricRegistry& registry)
    : http(registry),
      received(registry.counter("tovan_relay_deliveries_received_total",
                                "Events taken to relay, by event type and source (webhook, or catch_up: listed "
                                "from Forgejo because no webhook brought it).",
                                {"event", "source"})),
      ignored(registry.counter("tovan_relay_deliveries_ignored_total",
                               "Signed webhook deliveries not relayed, by reason.", {"reason"})),
      relayed(registry.counter("tovan_relay_deliveries_relayed_total",
                               "Deliveries a listener accepted, by event type.", {"event"})),
      failed(registry.counter("tovan_relay_deliveries_failed_total",
                              "Deliveries to a listener given up (refused, too old, beyond its outbox's bound, or the "
                              "listener gone: expired, or deregistered and not back in time), by event type.",
                              {"event"})),
      retries(registry.counter("tovan_relay_delivery_retries_total",
                               "Tries of a delivery that failed and are to be repeated, by event type.", {"event"})),
      deliveryDuration(registry.histogram("tovan_relay_delivery_duration_seconds",
                                          "Time from a webhook delivery's arrival to a listener's answer.",
                                          deliveryBuckets())),
      registrations(registry.gauge("tovan_relay_registrations", "Listeners registered now.")),
      departed(registry.gauge("tovan_relay_registrations_departed",
                              "Deregistered listeners whose events are kept for them to register again.")) {}

void RelayMetrics::outcome(const OutboxEvent& event, DeliveryOutcome outcome) {
  // The event type the relay wrote into the body (one of its few).
  std::string type = "other";
  // A body that does not parse, or has no string "event", is still counted, under "other", so no
  // outcome goes missing from the totals.
  if (auto body = parseJson(event.body); body && body->is_object() && body->contains("event") &&
                                         (*body)["event"].is_string()) {
    type = (*body)["event"].get<std::string>();
  }
  switch (outcome) {
    case DeliveryOutcome::Delivered: {
      relayed.add({type});
      // A default time point means the precise arrival is not known. The acceptance time stands in
      // for it, and as that is in whole seconds the duration can be up to a second too long.
      const auto arrived = event.arrived != std::chrono::system_clock::time_point{}
                               ? event.arrived
                               : std::chrono::system_clock::from_time_t(static_cast<time_t>(event.acceptedAt));
      // Measured from arrival and not from the last try, so waits between tries are included. An
      // event accepted at 1000 and answered at 1002.5 gives 2.5. Failed and retried tries are left
      // out of the histogram.
      deliveryDuration.observe({}, std::chrono::duration<double>(std::chrono::system_clock::now() - arrived).count());
      break;
    }
    case DeliveryOutcome::Failed:
      failed.add({type});
      break;
    case DeliveryOutcome::Retried:
      retries.add({type});
      break;
  }
}

}  // namespace tovan::relay
