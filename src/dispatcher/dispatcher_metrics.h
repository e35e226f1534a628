// The dispatcher's metrics (beside the HTTP ones of core/server_metrics.h):
//   tovan_dispatcher_dispatches_total{outcome}     requests routed: "picked_up" (a free or the
//                                                 pull request's own slot), "follow_up" (the slot on
//                                                 the issue), "queued", "updated" (a queued request
//                                                 replaced), "dropped" (no slot took it, nothing queued)
//   tovan_dispatcher_queue_handed_over_total       queued requests handed to a slot that came free
//   tovan_dispatcher_queue_length                  requests waiting now
//   tovan_dispatcher_queue_oldest_age_seconds      how long the oldest has waited (0: none waits)
//   tovan_dispatcher_slots{status}                 slots by status ("free", "busy", ...)
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>

#include "core/metrics.h"
#include "core/server_metrics.h"

namespace tovan::dispatcher {

class DispatcherMetrics {
 public:
  explicit DispatcherMetrics(MetricRegistry& registry);

  // What the gauges show, read at each scrape.
  struct Snapshot {
    std::map<std::string, size_t> slotsByStatus;
    size_t queueLength = 0;
    std::chrono::duration<double> oldestAge{0};
  };
  void readAtScrape(std::function<Snapshot()> snapshot);

  ServerMetrics http;
  MetricFamily& dispatches;
  MetricFamily& handedOver;
  MetricFamily& queueLength;
  MetricFamily& oldestAge;
  MetricFamily& slots;

 private:
  MetricRegistry& registry_;
};

}  // namespace tovan::dispatcher
