// The text exposition: what it renders, that Prometheus' checker accepts
// it, and that concurrent counting loses nothing.
#include "core/metrics.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/promtool.h"

namespace tovan {
namespace {

using testing::promtoolCheckMetrics;
using testing::sampleValue;

TEST(Metrics, RendersEachKindInDeclarationOrderWithEscapedLabels) {
  MetricRegistry registry;
  auto& requests = registry.counter("tovan_test_requests_total", "Requests.\nSecond line \\ here.", {"route", "code"});
  auto& queue = registry.gauge("tovan_test_queue_length", "Waiting requests.");
  auto& took = registry.histogram("tovan_test_duration_seconds", "Time taken.", {0.5, 0.1, 1});
  requests.add({"/wakeup", "2xx"});
  requests.add({"/wakeup", "2xx"}, 2);
  requests.add({"/a\"b\\c\nd", "4xx"});
  requests.add({"/wakeup", "2xx"}, -5);  // a counter never goes down
  queue.set({}, 3);
  queue.add({}, -1);
  for (double v : {0.05, 0.1, 0.7, 5.0}) took.observe({}, v);

  const std::string text = registry.render();
  EXPECT_EQ(text,
            "# HELP tovan_test_requests_total Requests.\\nSecond line \\\\ here.\n"
            "# TYPE tovan_test_requests_total counter\n"
            "tovan_test_requests_total{route=\"/a\\\"b\\\\c\\nd\",code=\"4xx\"} 1\n"
            "tovan_test_requests_total{route=\"/wakeup\",code=\"2xx\"} 3\n"
            "# HELP tovan_test_queue_length Waiting requests.\n"
            "# TYPE tovan_test_queue_length gauge\n"
            "tovan_test_queue_length 2\n"
            "# HELP tovan_test_duration_seconds Time taken.\n"
            "# TYPE tovan_test_duration_seconds histogram\n"
            "tovan_test_duration_seconds_bucket{le=\"0.1\"} 2\n"
            "tovan_test_duration_seconds_bucket{le=\"0.5\"} 2\n"
            "tovan_test_duration_seconds_bucket{le=\"1\"} 3\n"
            "tovan_test_duration_seconds_bucket{le=\"+Inf\"} 4\n"
            "tovan_test_duration_seconds_sum 5.85\n"
            "tovan_test_duration_seconds_count 4\n");
  auto verdict = promtoolCheckMetrics(text);
  ASSERT_TRUE(verdict.ran) << verdict.output;
  EXPECT_EQ(verdict.exitCode, 0) << verdict.output;
  EXPECT_EQ(verdict.output, "") << verdict.output;
}

TEST(Metrics, UntouchedFamiliesRenderZerosThatPromtoolAccepts) {
  MetricRegistry registry;
  registry.counter("tovan_test_events_total", "Events.");
  registry.counter("tovan_test_labelled_total", "Labelled events.", {"event"});
  registry.histogram("tovan_test_wait_seconds", "Waits.", {1, 2});
  const std::string text = registry.render();
  EXPECT_EQ(sampleValue(text, "tovan_test_events_total"), 0);
  EXPECT_EQ(sampleValue(text, "tovan_test_wait_seconds_bucket{le=\"+Inf\"}"), 0);
  EXPECT_EQ(sampleValue(text, "tovan_test_wait_seconds_count"), 0);
  // A labelled family without series shows only its HELP and TYPE.
  EXPECT_NE(text.find("# TYPE tovan_test_labelled_total counter\n# HELP"), std::string::npos) << text;
  auto verdict = promtoolCheckMetrics(text);
  EXPECT_EQ(verdict.exitCode, 0) << verdict.output;
}

TEST(Metrics, PromtoolCatchesANameAgainstTheRules) {
  // The checker the tests lean on must fail what breaks the rules.
  MetricRegistry registry;
  registry.counter("tovan_test_requests", "A counter without _total.").add({});
  auto verdict = promtoolCheckMetrics(registry.render());
  ASSERT_TRUE(verdict.ran) << verdict.output;
  EXPECT_NE(verdict.output.find("_total"), std::string::npos) << verdict.output;
}

TEST(Metrics, BeforeScrapeRefreshesGaugesAndClearDropsOldSeries) {
  MetricRegistry registry;
  auto& slots = registry.gauge("tovan_test_slots", "Slots by status.", {"status"});
  int busy = 1;
  registry.beforeScrape([&] {
    slots.clear();
    slots.set({"busy"}, busy);
    if (busy == 1) slots.set({"misnamed"}, 1);
  });
  std::string first = registry.render();
  EXPECT_EQ(sampleValue(first, "tovan_test_slots{status=\"busy\"}"), 1);
  EXPECT_EQ(sampleValue(first, "tovan_test_slots{status=\"misnamed\"}"), 1);
  busy = 2;
  std::string second = registry.render();
  EXPECT_EQ(sampleValue(second, "tovan_test_slots{status=\"busy\"}"), 2);
  EXPECT_EQ(sampleValue(second, "tovan_test_slots{status=\"misnamed\"}"), -1) << second;
}

TEST(Metrics, ConcurrentCountsAreAllKept) {
  MetricRegistry registry;
  auto& events = registry.counter("tovan_test_events_total", "Events.", {"event"});
  auto& took = registry.histogram("tovan_test_took_seconds", "Took.", {0.5});
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i) {
        events.add({t % 2 == 0 ? "even" : "odd"});
        took.observe({}, 0.25);
        if (i % 100 == 0) (void)registry.render();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(events.value({"even"}), 4000);
  EXPECT_EQ(events.value({"odd"}), 4000);
  EXPECT_EQ(took.count(), 8000u);
}

TEST(Metrics, StatusClasses) {
  struct Case {
    int status;
    const char* want;
  } cases[] = {{200, "2xx"}, {204, "2xx"}, {301, "3xx"}, {401, "4xx"}, {503, "5xx"}, {99, "other"}, {600, "other"}};
  for (const auto& c : cases) EXPECT_EQ(statusClass(c.status), c.want) << c.status;
}

}  // namespace
}  // namespace tovan
