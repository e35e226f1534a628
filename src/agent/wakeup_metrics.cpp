// The wakeup listener's metric families.
#include "agent/wakeup_metrics.h"

#include <array>
#include <string_view>

namespace tovan::agent {

namespace {

// A function, not a global: nothing of the metrics runs at a one-shot command's start.
std::vector<double> handlingBuckets() { return {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 1}; }

}  // namespace

// The four families are references to what the registry returns, so the registry must outlive this
// object. Each counter declares one label, and callers pass exactly one value for it, taken from
// eventLabel; the histogram has no label and is observed with an empty list.
WakeupMetrics::WakeupMetrics(MetricRegistry& registry)
    : http(registry),
      written(registry.counter("tovan_wakeup_notifications_written_total",
                               "Notifications written to the WAKEUP file, by event type.", {"event"})),
      filtered(registry.counter("tovan_wakeup_notifications_filtered_total",
                                "Notifications kept out of the WAKEUP file by --events or --workflows, by event type.",
                                {"event"})),
      dropped(registry.counter("tovan_wakeup_notifications_dropped_total",
                               "Notifications dropped, neither written nor buffered, because their commenter may not "
                               "write to the repository.",
                               {"event"})),
      handling(registry.histogram("tovan_wakeup_handling_duration_seconds",
                                  "Time to handle one POST /wakeup, from its body read to the answer.",
                                  handlingBuckets())) {}

// Bounds the label set to nine values: seven named types, "none" and "other". For example
// "dispatch" stays "dispatch", while "push" becomes "other". The listener logs this label too, so
// a new event type stays "other" in both places until it is listed here.
std::string eventLabel(const std::string& event) {
  static constexpr std::array<std::string_view, 8> kKnown = {
      "issue_comment", "pull_request_closed", "action_run", "dispatch", "stop", "broadcast", "matrix_message", ""};
  for (auto known : kKnown) {
    if (event == known) return event.empty() ? "none" : event;
  }
  return "other";
}

}  // namespace tovan::agent
