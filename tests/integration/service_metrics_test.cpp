// /metrics of the three services after a scripted run: every counter
// against what was done, promtool clean, no secret or text of a comment in
// a metric or a log line; and the listener's line per notification.
#include <gtest/gtest.h>

#include "core/http_client.h"
#include "core/json.h"
#include "identity/relay.h"
#include "support/loopback_call.h"
#include "support/promtool.h"
#include "support/run_binary.h"
#include "support/stand_in_server.h"
#include "support/temp_dir.h"
#include "support/webhook_samples.h"

#include "dispatcher_fixture.h"

namespace tovan::testing {
namespace service_metrics {

using namespace std::chrono_literals;

// Handed to the relay and the listener through TOVAN_FLEET_SECRET, used to sign the second
// receiver's registration, and searched for at the end in metrics and logs. Keep it a string that
// ordinary output would not contain, or that last search fails for no reason.
constexpr const char* kFleetSecret = "fleet-secret-for-metrics";

// Returns an empty string when the request itself fails, after recording a test failure. The
// checks are EXPECT because gtest's ASSERT macros can only be used in functions that return void.
// A wrong status or content type is recorded too, but the body still goes back to the caller.
std::string scrape(const HttpClient& client, int port) {
  auto r = callLoopback(client, port, "GET", "/metrics");
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  if (!r) return "";
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  return r->body;
}

// Exit code 0 is not enough: the output must be empty as well, so a remark that leaves the exit
// code at 0 still fails. When promtool did not run, the ASSERT leaves this helper only, and the
// calling test goes on.
void expectPromtoolClean(const std::string& text) {
  auto verdict = promtoolCheckMetrics(text);
  ASSERT_TRUE(verdict.ran) << verdict.output;
  EXPECT_EQ(verdict.exitCode, 0) << verdict.output << text;
  EXPECT_EQ(verdict.output, "") << text;
}

// Waits until `series` reaches `want` (deliveries are posted in the background).
bool waitForSample(const HttpClient& client, int port, const std::string& series, double want) {
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
    // The test is "at least", so a counter that overshoots also ends the wait. The exact value is
    // left to the EXPECT_EQ tables that follow.
    if (sampleValue(scrape(client, port), series) >= want) return true;
    std::this_thread::sleep_for(20ms);
  }
  // Running out of time is reported to the caller, not recorded here, so wrap each call in
  // ASSERT_TRUE.
  return false;
}

// Plain, case-sensitive substring search. An empty entry in the list would be found in every text
// and fail.
void expectNoneOf(const std::string& text, const std::vector<std::string>& secrets) {
  for (const auto& s : secrets) EXPECT_EQ(text.find(s), std::string::npos) << s << " in:\n" << text;
}

// Requests to paths the server does not declare (a scanner's, a typo's):
// each is answered 404 and counted under route="other", never under its own
// path, which would give the metrics as many series as peers care to invent.
struct Undeclared {
  const char* method;
  const char* path;
};
// Each path contains "wp-login" or "undeclared", the two strings expectUndeclaredCountedAsOther
// looks for; a new entry without either could leak into a label unnoticed. Two entries extend the
// real paths /metrics and /wakeup, so a server that matched routes by prefix would be caught.
const std::vector<Undeclared> kUndeclared = {{"GET", "/wp-login.php"},
                                             {"POST", "/undeclared-path-1"},
                                             {"GET", "/undeclared-path-2?x=1"},
                                             {"DELETE", "/metrics/undeclared"},
                                             {"GET", "/wakeup/undeclared"}};

// Call this once per server and before the scrape that is checked: the later check wants exactly
// one count for each entry of kUndeclared.
void askUndeclaredPaths(const HttpClient& client, int port) {
  for (const auto& u : kUndeclared) {
    auto r = callLoopback(client, port, u.method, u.path);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 404) << u.method << " " << u.path;
  }
}

void expectUndeclaredCountedAsOther(const std::string& text) {
  // Exact equality, with five entries giving 5. Any further request to an unknown path that ends
  // in a 4xx would break it.
  EXPECT_EQ(sampleValue(text, R"(tovan_http_requests_total{route="other",code="4xx"})"),
            static_cast<double>(kUndeclared.size()))
      << text;
  for (const char* raw : {"wp-login", "undeclared"}) EXPECT_EQ(text.find(raw), std::string::npos) << raw << "\n" << text;
}

// Runs a relay and a listener as real processes beside a second receiver that refuses everything,
// sends webhooks with known outcomes, then compares each counter with that script. The expected
// numbers depend on every request made here, so an added delivery or registration changes the
// tables below.
TEST(ServiceMetrics, RelayAndListenerCountWhatARunDidAndLogEachNotification) {
  TempDir home;
  HttpClient client(10s);
  RunOptions options;
  options.env = {{"HOME", home.str()},
                 {"TOVAN_WEBHOOK_SECRET", kSampleSecret},
                 {"TOVAN_FLEET_SECRET", kFleetSecret},
                 {"JOURNAL_STREAM", std::nullopt}};
  // The port is chosen before the process starts because the command line, the health check and
  // the listener's --relay address all need it.
  const int relayPort = unusedPort();
  auto relay = startTovan({"relay", "run", "--port", std::to_string(relayPort), "--state-file", "",
                           "--log-format", "json"},
                          options);
  // The listener is pointed at this relay, so the relay has to be up and answering before the
  // listener is started.
  ASSERT_TRUE(relay->waitForOutput("listening on :", 20s)) << relay->err();
  ASSERT_TRUE(waitUntilHealthy(client, relayPort, 10s));
  const std::string relayURL = "http://127.0.0.1:" + std::to_string(relayPort);

  const int listenerPort = unusedPort();
  const std::string wakeupLog = home.file("wakeup.log");
  auto listener = startTovan({"agent", "wakeup", "--relay", relayURL, "--repo", "alice/widgets", "--all", "--port",
                              std::to_string(listenerPort), "--url",
                              "http://127.0.0.1:" + std::to_string(listenerPort) + "/wakeup", "--slot", "tovan-slot-1",
                              "--log-file", wakeupLog, "--events", "issue_comment,action_run"},
                             options);
  ASSERT_TRUE(listener->waitForOutput("wakeup listener ready on :", 20s)) << listener->err();
  // A second receiver that refuses every delivery: each is given up for it.
  StandInServer refuser;
  // With 403 the relay gives up at once: the table below wants one failure per relayed event and
  // no retry.
  refuser.on("POST", "/wakeup", StandInServer::reply(403, "no"));
  refuser.start();
  // relayCall's result is true when the call failed, hence ASSERT_FALSE for a registration that
  // must succeed and EXPECT_TRUE further down for the one that must be refused.
  ASSERT_FALSE(relayCall("POST", relayURL + "/register", "alice/widgets", 0, "", refuser.baseURL() + "/wakeup", 10s,
                         kFleetSecret));

  // Both spellings of the delivery header get the same id, so a sample sent again under the same
  // id is a duplicate and under a new id is a fresh delivery. Only the arrival of an answer is
  // asserted, since the last delivery is meant to be refused; the 2xx and 4xx counts of
  // /hooks/forgejo check the statuses.
  auto deliver = [&](const std::string& sample, const std::string& deliveryId, bool rightSignature = true) {
    auto headers = webhookSampleHeaders(sample);
    for (auto& h : headers) {
      if (h.name == "X-Forgejo-Delivery" || h.name == "X-Gitea-Delivery") h.value = deliveryId;
      if (!rightSignature && h.name.find("Signature") != std::string::npos) h.value = std::string(64, '0');
    }
    auto r = client.send(HttpRequest{"POST", relayURL + "/hooks/forgejo", headers, webhookSample(sample)});
    ASSERT_TRUE(r) << r.error().message();
  };
  deliver("issue_comment_created_issue.json", "d-1");   // relayed, dropped: no token to check its author
  deliver("issue_comment_created_issue.json", "d-1");   // duplicate
  deliver("pull_request_closed.json", "d-2");           // relayed, filtered by --events
  deliver("action_run_failure.json", "d-3");            // relayed, written
  deliver("ping.json", "d-4");                          // test delivery
  deliver("issue_comment_created_issue.json", "d-5", false);  // wrong signature
  // A registration signed with another secret, refused by the relay itself,
  // and a delivery to the listener signed wrongly, refused by its access table.
  EXPECT_TRUE(relayCall("POST", relayURL + "/register", "alice/widgets", 1, "", "http://127.0.0.1:9/wakeup", 10s,
                        "not-the-fleet-secret"));
  HttpRequest forged{"POST", "http://127.0.0.1:" + std::to_string(listenerPort) + "/wakeup", {}, R"({"event":"stop"})"};
  // The timestamp is current, so the signature alone is at fault and the refusal is counted under
  // reason="signature".
  forged.headers = {{"X-Tovan-Timestamp", std::to_string(time(nullptr))}, {"X-Tovan-Signature", std::string(64, 'a')}};
  auto refused = client.send(forged);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 401);

  askUndeclaredPaths(client, relayPort);
  askUndeclaredPaths(client, listenerPort);

  ASSERT_TRUE(waitForSample(client, listenerPort, R"(tovan_wakeup_notifications_written_total{event="action_run"})", 1));
  // The relay counts a delivery once it has the listener's answer, which
  // comes after the listener counted its line: wait for the relay's own counts.
  for (const char* event : {"issue_comment", "pull_request_closed", "action_run"}) {
    ASSERT_TRUE(waitForSample(client, relayPort,
                              std::string(R"(tovan_relay_deliveries_relayed_total{event=")") + event + "\"}", 1))
        << event;
  }
  ASSERT_TRUE(waitForSample(client, relayPort, R"(tovan_relay_deliveries_failed_total{event="action_run"})", 1));

  // All relay checks read this one scrape, so the numbers belong to the same moment and no later
  // request can shift them.
  const std::string relayText = scrape(client, relayPort);
  expectPromtoolClean(relayText);
  struct Want {
    std::string series;
    double value;
  };
  // Of six webhook posts, d-1 twice, d-2, d-3 and d-4 are answered 2xx, making 5, and the badly
  // signed d-5 makes the single 4xx. The duplicate and the ping are counted as ignored, not as
  // received. Three events go to two receivers, so each event has one relayed and one failed. A
  // counter cannot be negative: -1 is how sampleValue reports a series that is absent.
  const std::vector<Want> relayWants = {
      {R"(tovan_relay_deliveries_received_total{event="issue_comment",source="webhook"})", 1},
      {R"(tovan_relay_deliveries_received_total{event="pull_request_closed",source="webhook"})", 1},
      {R"(tovan_relay_deliveries_received_total{event="action_run",source="webhook"})", 1},
      {R"(tovan_relay_deliveries_relayed_total{event="issue_comment"})", 1},
      {R"(tovan_relay_deliveries_relayed_total{event="pull_request_closed"})", 1},
      {R"(tovan_relay_deliveries_relayed_total{event="action_run"})", 1},
      {R"(tovan_relay_deliveries_failed_total{event="issue_comment"})", 1},  // the refuser's
      {R"(tovan_relay_deliveries_failed_total{event="pull_request_closed"})", 1},
      {R"(tovan_relay_deliveries_failed_total{event="action_run"})", 1},
      {R"(tovan_relay_delivery_retries_total{event="issue_comment"})", -1},  // nothing to try again
      {R"(tovan_relay_deliveries_ignored_total{reason="duplicate"})", 1},
      {R"(tovan_relay_deliveries_ignored_total{reason="test"})", 1},
      {R"(tovan_relay_delivery_duration_seconds_count)", 3},
      {R"(tovan_relay_delivery_duration_seconds_bucket{le="+Inf"})", 3},
      {R"(tovan_relay_registrations)", 2},
      {R"(tovan_http_requests_total{route="/hooks/forgejo",code="2xx"})", 5},
      {R"(tovan_http_requests_total{route="/hooks/forgejo",code="4xx"})", 1},
      {R"(tovan_http_requests_total{route="/register",code="2xx"})", 2},
      {R"(tovan_http_requests_total{route="/register",code="4xx"})", 1},
      {R"(tovan_http_refusals_total{route="/hooks/forgejo",reason="signature"})", 1},
      {R"(tovan_http_refusals_total{route="/register",reason="signature"})", 1},
  };
  for (const auto& w : relayWants) EXPECT_EQ(sampleValue(relayText, w.series), w.value) << w.series << "\n" << relayText;
  expectUndeclaredCountedAsOther(relayText);
  const double started = sampleValue(relayText, "tovan_process_start_time_seconds");
  // The start time must be a Unix time within the last two minutes, which rules out zero or an
  // uptime. The extra second on the upper bound allows for time() dropping fractions.
  EXPECT_GT(started, static_cast<double>(time(nullptr)) - 120);
  EXPECT_LE(started, static_cast<double>(time(nullptr)) + 1);

  const std::string listenerText = scrape(client, listenerPort);
  expectPromtoolClean(listenerText);
  // The three relayed events each end differently: one dropped, one written, one filtered. All
  // three are still answered 2xx, which gives 3 for both the handling count and the route. The
  // forged request is the one 4xx.
  const std::vector<Want> listenerWants = {
      {R"(tovan_wakeup_notifications_written_total{event="issue_comment"})", -1},
      {R"(tovan_wakeup_notifications_dropped_total{event="issue_comment"})", 1},
      {R"(tovan_wakeup_notifications_written_total{event="action_run"})", 1},
      {R"(tovan_wakeup_notifications_filtered_total{event="pull_request_closed"})", 1},
      {R"(tovan_wakeup_handling_duration_seconds_count)", 3},
      {R"(tovan_http_requests_total{route="/wakeup",code="2xx"})", 3},
      {R"(tovan_http_requests_total{route="/wakeup",code="4xx"})", 1},
      {R"(tovan_http_refusals_total{route="/wakeup",reason="signature"})", 1},
  };
  for (const auto& w : listenerWants) {
    EXPECT_EQ(sampleValue(listenerText, w.series), w.value) << w.series << "\n" << listenerText;
  }
  expectUndeclaredCountedAsOther(listenerText);

  // One line per notification: its type, issue and sender, never its body.
  EXPECT_NE(listener->err().find("info wakeup: notification written event=action_run from=127.0.0.1"),
            std::string::npos)
      << listener->err();
  EXPECT_NE(listener->err().find("info wakeup: notification filtered out event=pull_request_closed issue=14 from=127.0.0.1"),
            std::string::npos)
      << listener->err();
  // The relay's lines are JSON objects, one a line.
  std::istringstream relayLines(relay->err());
  int objects = 0;
  for (std::string line; std::getline(relayLines, line);) {
    // Every line has to parse, so a single plain-text message on the relay's stderr fails the
    // test.
    auto doc = parseJson(line);
    ASSERT_TRUE(doc && doc->is_object()) << line;
    EXPECT_EQ((*doc)["component"], "relay") << line;
    EXPECT_TRUE(doc->contains("time") && doc->contains("level") && doc->contains("message")) << line;
    ++objects;
  }
  // Without this an empty log would pass the loop above unchecked.
  EXPECT_GT(objects, 5);

  const std::vector<std::string> secrets = {kFleetSecret, kSampleSecret, "Crash when the config file is empty",
                                            "I can reproduce this"};
  // Both processes are stopped before their logs are searched, so lines written during shutdown
  // are covered too. The metrics were saved earlier, as nothing can be scraped after this.
  relay->stop();
  listener->stop();
  for (const auto* text : {&relayText, &listenerText}) expectNoneOf(*text, secrets);
  expectNoneOf(relay->err(), secrets);
  expectNoneOf(listener->err(), secrets);
}

}  // namespace service_metrics

namespace dispatcher_e2e {
namespace {

using service_metrics::askUndeclaredPaths;
using service_metrics::expectNoneOf;
using service_metrics::expectPromtoolClean;
using service_metrics::expectUndeclaredCountedAsOther;
using service_metrics::scrape;

// One slot and three issues are enough to reach four outcomes: the first comment takes the slot,
// and later ones follow up, queue, or update what is queued.
TEST_F(DispatcherE2E, MetricsCountEachOutcomeTheQueueAndTheSlots) {
  // Declared before the dispatcher, so it is destroyed after it and the slot is still there while
  // the dispatcher runs.
  SlotListener slot("slot-1");
  forge.on("GET", "/api/v1/repos/o/r/collaborators/alice/permission",
           StandInServer::reply(200, R"({"permission":"write"})"));
  for (int issue : {42, 43, 44}) {
    forge.on("POST", "/api/v1/repos/o/r/issues/" + std::to_string(issue) + "/comments",
             StandInServer::reply(201, R"({"id":9})"));
    listComment(issue, "alice", "/claude work on the secret plan");
  }
  auto dispatcher = startDispatcher(runArgs({&slot}));
  auto comment = [&](int issue) {
    auto r = call("POST", "/wakeup", commentEvent(issue, "/claude work on the secret plan"));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
  };
  // After these five calls issue 42 holds the slot, while 43 and 44 wait. The second comment on 43
  // changes its entry instead of adding one, so the queue length is 2, not 3.
  comment(42);  // picked up
  comment(42);  // follow-up
  comment(43);  // queued
  comment(43);  // updated
  comment(44);  // queued
  askUndeclaredPaths(client, port);
  std::string before = scrape(client, port);
  EXPECT_EQ(sampleValue(before, "tovan_dispatcher_queue_length"), 2) << before;
  EXPECT_GT(sampleValue(before, "tovan_dispatcher_queue_oldest_age_seconds"), 0) << before;
  EXPECT_EQ(sampleValue(before, R"(tovan_dispatcher_slots{status="busy"})"), 1) << before;
  EXPECT_EQ(sampleValue(before, R"(tovan_dispatcher_slots{status="free"})"), 0) << before;

  auto freed = call("POST", "/slot/free", R"({"slot":"slot-1"})");
  ASSERT_TRUE(freed);
  EXPECT_EQ(freed->status, 200);
  std::string text;
  // The handover may come after the answer to /slot/free, so it is polled for. A timeout is not
  // reported here: the loop ends with the last scrape, and the table below then fails on the
  // handed-over count.
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
    text = scrape(client, port);
    if (sampleValue(text, "tovan_dispatcher_queue_handed_over_total") >= 1) break;
    std::this_thread::sleep_for(20ms);
  }
  expectPromtoolClean(text);
  // Freeing the slot hands over one queued issue, so the queue goes from 2 to 1 and the slot is
  // busy again. The handover has its own counter and leaves picked_up at 1. Outcomes that never
  // happened are expected as 0, not -1, so their series must be present from the start.
  struct Want {
    std::string series;
    double value;
  } wants[] = {
      {R"(tovan_dispatcher_dispatches_total{outcome="picked_up"})", 1},
      {R"(tovan_dispatcher_dispatches_total{outcome="follow_up"})", 1},
      {R"(tovan_dispatcher_dispatches_total{outcome="queued"})", 2},
      {R"(tovan_dispatcher_dispatches_total{outcome="updated"})", 1},
      {R"(tovan_dispatcher_dispatches_total{outcome="held"})", 0},
      {R"(tovan_dispatcher_dispatches_total{outcome="dropped"})", 0},
      {"tovan_dispatcher_queue_handed_over_total", 1},
      {"tovan_dispatcher_queue_length", 1},
      {R"(tovan_dispatcher_slots{status="busy"})", 1},
      {R"(tovan_http_requests_total{route="/wakeup",code="2xx"})", 5},
      {R"(tovan_http_requests_total{route="/slot/free",code="2xx"})", 1},
  };
  for (const auto& w : wants) EXPECT_EQ(sampleValue(text, w.series), w.value) << w.series << "\n" << text;
  expectUndeclaredCountedAsOther(text);
  dispatcher->stop();
  // The repository name is barred from the metrics only; the log check below does not list it.
  expectNoneOf(text, {"dispatcher-secret", "secret plan", "o/r"});
  expectNoneOf(dispatcher->err(), {"dispatcher-secret", "secret plan"});
}

}  // namespace
}  // namespace dispatcher_e2e
}  // namespace tovan::testing
