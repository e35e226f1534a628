// The HTTP metrics every server shares, and its "/metrics" answer.
#include "core/server_metrics.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <time.h>
#include <unistd.h>

namespace tovan {

ServerMetrics::ServerMetrics(MetricRegistry& registry)
    : registry_(registry),
      requests_(registry.counter("tovan_http_requests_total", "HTTP requests answered, by route and status class.",
                                 {"route", "code"})),
      refusals_(registry.counter("tovan_http_refusals_total", "HTTP requests refused, by route and reason.",
                                 {"route", "reason"})) {
  registry.gauge("tovan_process_start_time_seconds", "Start time of the process since the Unix epoch.")
      .set({}, processStartTime());
}

void ServerMetrics::attach(HttpServer& server) {
  server.handle("/metrics", [this](const ServerRequest& request, ServerResponse& response) {
    if (request.method != "GET" && request.method != "HEAD") return response.text(405, "method not allowed");
    response.status = 200;
    response.setHeader("Content-Type", std::string(kMetricsContentType));
    response.body = registry_.render();
  });
  server.observe([this](const ServerRequest&, const std::string& route, int status, const std::string& refusalReason) {
    requests_.add({route, statusClass(status)});
    if (!refusalReason.empty()) refusals_.add({route, refusalReason});
  });
}

void ServerMetrics::refused(const std::string& route, const std::string& reason) { refusals_.add({route, reason}); }

double processStartTime() {
  const double now =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Field 22 of /proc/self/stat: clock ticks from boot to the start; the
  // command name (field 2) may hold spaces, so fields count from its ')'.
  // The time since boot comes from CLOCK_BOOTTIME, the same clock, which
  // needs no /proc file beyond the process's own (units may hide the rest).
  std::ifstream statFile("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
  auto close = stat.rfind(')');
  struct timespec boot {};
  if (close == std::string::npos || clock_gettime(CLOCK_BOOTTIME, &boot) != 0) return now;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  for (int i = 3; i < 22 && rest >> field; ++i) {
  }
  unsigned long long ticks = 0;
  if (!(rest >> ticks)) return now;
  const long hz = sysconf(_SC_CLK_TCK);
  if (hz <= 0) return now;
  const double sinceBoot = static_cast<double>(boot.tv_sec) + static_cast<double>(boot.tv_nsec) / 1e9;
  return now - sinceBoot + static_cast<double>(ticks) / static_cast<double>(hz);
}

}  // namespace tovan
