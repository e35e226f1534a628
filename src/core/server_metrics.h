// What every server counts of its HTTP traffic, and its "/metrics" route:
//   tovan_http_requests_total{route,code}      answers by route and status class ("2xx"); every
//                                              path no route declares counts as route="other"
//   tovan_http_refusals_total{route,reason}    refused requests by reason (core/access_table.h)
//   tovan_process_start_time_seconds           when the process started, Unix time
// Who may scrape is the server's access table's rule for "/metrics".
#pragma once

#include <string>

#include "core/http_server.h"
#include "core/metrics.h"

namespace tovan {

class ServerMetrics {
 public:
  explicit ServerMetrics(MetricRegistry& registry);

  // Adds the "/metrics" route and counts every answer of the server. Before listen.
  void attach(HttpServer& server);

  // A refusal a handler decides itself (a webhook's signature, a full table).
  void refused(const std::string& route, const std::string& reason);

  MetricRegistry& registry() { return registry_; }
  MetricFamily& requests() { return requests_; }
  MetricFamily& refusals() { return refusals_; }

 private:
  MetricRegistry& registry_;
  MetricFamily& requests_;
  MetricFamily& refusals_;
};

// The process's start, Unix time with fractions, from /proc (now, if unreadable).
double processStartTime();

}  // namespace tovan
