// The dispatcher's metric families.
#include "dispatcher/dispatcher_metrics.h"

#include <algorithm>

#include "dispatcher/records.h"

namespace tovan::dispatcher {

// Binds each family to the registry under its fixed name. The registry and families are held by
// reference, so the registry must outlive this object. Counters change when other code adds to
// them, while gauges are filled by the hook that readAtScrape installs.
DispatcherMetrics::DispatcherMetrics(MetricRegistry& registry)
    : http(registry),
      dispatches(registry.counter("tovan_dispatcher_dispatches_total", "Requests routed, by outcome.", {"outcome"})),
      handedOver(registry.counter("tovan_dispatcher_queue_handed_over_total",
                                  "Queued requests handed to a slot that came free.")),
      queueLength(registry.gauge("tovan_dispatcher_queue_length", "Requests waiting for a free slot.")),
      oldestAge(registry.gauge("tovan_dispatcher_queue_oldest_age_seconds",
                               "How long the oldest waiting request has waited; 0 when none waits.")),
      slots(registry.gauge("tovan_dispatcher_slots", "Configured slots by status.", {"status"})),
      registry_(registry) {
  // Every outcome shows from the start, so a rate over it is defined.
  for (const char* outcome : {"picked_up", "follow_up", "queued", "updated", "held", "dropped"}) dispatches.add({outcome}, 0);
}

void DispatcherMetrics::readAtScrape(std::function<std::shared_ptr<const Dispatcher::View>()> view) {
  // The hook captures `this`, so this object must stay at its address for as long as the registry
  // may scrape.
  registry_.beforeScrape([this, view = std::move(view)] {
    auto v = view();
    if (!v) return;
    queueLength.set({}, static_cast<double>(v->queue.size()));
    std::chrono::duration<double> oldest{0};
    if (!v->queueSince.empty()) {
      // The minimum is searched for, so the queue need not be in time order: waits of 5 s and 40 s
      // give 40.
      oldest = std::chrono::steady_clock::now() - *std::min_element(v->queueSince.begin(), v->queueSince.end());
    }
    oldestAge.set({}, oldest.count());
    // Starting both at zero keeps "free" and "busy" visible when no slot has them.
    std::map<std::string, size_t> byStatus = {{kStatusFree, 0}, {kStatusBusy, 0}};
    for (const auto& [name, slot] : v->slots) byStatus[slot.status] += 1;
    // Without clearing, a status that no slot has any more would keep its last value.
    slots.clear();
    for (const auto& [status, n] : byStatus) slots.set({status}, static_cast<double>(n));
  });
}

}  // namespace tovan::dispatcher
