// Counters, gauges and histograms of one process, rendered in Prometheus'
// text exposition format (version 0.0.4). A server declares its metrics in a
// file of its own; this file names none.
//
// Label values must come from small, fixed sets (a route, a status class, an
// event type): never a user, an issue, a repository or anything a peer sends
// unchecked, for every value is a series kept until the process ends.
//
// Written here rather than taken from prometheus-cpp: its core library is a
// shared object built against the shared C++ runtime, which the program
// (linked with the static runtime so that one-shot commands load only libc)
// would have to load at every start; the format is a few lines of text.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tovan {

using LabelValues = std::vector<std::string>;

class MetricFamily {
 public:
  enum class Kind { Counter, Gauge, Histogram };

  MetricFamily(std::string name, std::string help, Kind kind, std::vector<std::string> labelNames,
               std::vector<double> buckets = {});

  const std::string& name() const { return name_; }

  // Counter: adds `by` (not below 0). Gauge: adds `by` (may be negative).
  void add(const LabelValues& labels, double by = 1);
  // Gauge: sets the value.
  void set(const LabelValues& labels, double value);
  // Histogram: counts one observation.
  void observe(const LabelValues& labels, double value);
  // Gauge: drops every series (before setting a fresh set at a scrape).
  void clear();

  // Counter or gauge value, 0 for a series never touched. For tests.
  double value(const LabelValues& labels = {}) const;
  // Histogram: the number of observations. For tests.
  uint64_t count(const LabelValues& labels = {}) const;

  void render(std::string& out) const;

 private:
  struct Series {
    double value = 0;                 // counter, gauge; histogram: the sum
    uint64_t count = 0;               // histogram
    std::vector<uint64_t> perBucket;  // histogram, not cumulative
  };
  Series& series(const LabelValues& labels);  // under mu_

  const std::string name_;
  const std::string help_;
  const Kind kind_;
  const std::vector<std::string> labelNames_;
  const std::vector<double> buckets_;
  mutable std::mutex mu_;
  std::map<LabelValues, Series> series_;
};

class MetricRegistry {
 public:
  // Names follow Prometheus' rules ("tovan_..._total" for counters, the unit
  // in the name: "_seconds", "_bytes"); a name declared twice is a
  // programming error and aborts.
  MetricFamily& counter(std::string name, std::string help, std::vector<std::string> labelNames = {});
  MetricFamily& gauge(std::string name, std::string help, std::vector<std::string> labelNames = {});
  MetricFamily& histogram(std::string name, std::string help, std::vector<double> buckets,
                          std::vector<std::string> labelNames = {});

  // Runs before each rendering: for gauges read from state (a queue's length).
  void beforeScrape(std::function<void()> update);

  // The exposition text, families in declaration order.
  std::string render() const;

 private:
  MetricFamily& declare(std::unique_ptr<MetricFamily> family);

  mutable std::mutex mu_;
  std::vector<std::unique_ptr<MetricFamily>> families_;
  std::vector<std::function<void()>> updates_;
};

// The content type of the rendering.
inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

// "2xx" for 200..299, and so on.
std::string statusClass(int status);

}  // namespace tovan
