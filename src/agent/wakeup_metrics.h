// The wakeup listener's metrics (beside the HTTP ones of core/server_metrics.h):
//   tovan_wakeup_notifications_written_total{event}   WAKEUP lines written, by event type
//   tovan_wakeup_notifications_filtered_total{event}  notifications the filters kept out of the file
//   tovan_wakeup_notifications_dropped_total{event}   comments dropped: their author may not command
//   tovan_wakeup_handling_duration_seconds            time to handle one POST /wakeup
// An event type outside the known ones counts as "other": a peer's text
// never becomes a label of its own.
#pragma once

#include <string>

#include "core/metrics.h"
#include "core/server_metrics.h"

namespace tovan::agent {

class WakeupMetrics {
 public:
  explicit WakeupMetrics(MetricRegistry& registry);

  ServerMetrics http;
  MetricFamily& written;
  MetricFamily& filtered;
  MetricFamily& dropped;
  MetricFamily& handling;
};

// The label of an event type: itself when known, else "other".
std::string eventLabel(const std::string& event);

}  // namespace tovan::agent
