// The dispatcher's metrics (beside the HTTP ones of core/server_metrics.h):
//   tovan_dispatcher_dispatches_total{outcome}     requests routed: "picked_up" (a free or the
//                                                 pull request's own slot), "follow_up" (the slot on
//                                                 the issue), "queued", "updated" (a queued request
//                                                 replaced), "held" (kept for its unreachable sticky or
//                                                 pull-request-owner slot), "dropped" (nothing took it)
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
#include "dispatcher/dispatcher.h"

namespace tovan::dispatcher {

class DispatcherMetrics {
 public:
  explicit DispatcherMetrics(MetricRegistry& registry);

  // The gauges are read at each scrape from the dispatcher's committed
  // state (null: the dispatcher is gone; the gauges keep their values).
  void readAtScrape(std::function<std::shared_ptr<const Dispatcher::View>()> view);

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
