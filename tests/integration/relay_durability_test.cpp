// The relay as the fleet's durable front door, with the real `tovan relay
// run` and real `tovan agent wakeup` listeners on loopback and Forgejo's
// comments played by a stand-in: nothing accepted is lost when the relay or
// a listener is down, killed or restarted, and nothing is written twice.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <thread>

#include "core/file.h"
#include "core/hmac.h"
#include "core/http_client.h"
#include "core/json.h"
#include "identity/hop_signature.h"
#include "support/forge_comments.h"
#include "support/loopback_call.h"
#include "support/promtool.h"
#include "support/run_binary.h"
#include "support/stand_in_server.h"
#include "support/temp_dir.h"
#include "support/webhook_samples.h"

namespace tovan::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kFleet = "fleet-secret-for-durability";
constexpr const char* kRepo = "alice/widgets";
constexpr int64_t kPull = 13;  // the pull request a slot works on

// How often `text` stands in the file.
size_t occurrences(const std::string& path, const std::string& text) {
  auto bytes = readFile(path);
  if (!bytes) return 0;
  size_t n = 0;
  for (size_t at = bytes->find(text); at != std::string::npos; at = bytes->find(text, at + 1)) ++n;
  return n;
}

bool waitFor(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return condition();
}

std::string commentKey(int64_t id) { return "\"comment_id\":" + std::to_string(id) + "}"; }

// How often `text` stands in a process's standard error.
size_t occurrencesIn(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class RelayDurabilityTest : public ::testing::Test {
 protected:
  RelayDurabilityTest() {
    forgejo.on("GET", std::string("/api/v1/repos/") + kRepo + "/issues/" + std::to_string(kPull),
               StandInServer::reply(200, R"({"number":13,"title":"Handle empty config files"})"));
    // What the dispatcher asks of Forgejo besides the comments.
    forgejo.on("GET", "/api/v1/user", StandInServer::reply(200, R"({"id":1,"login":"dispatcher-bot"})"));
    forgejo.on("GET", std::string("/api/v1/repos/") + kRepo + "/collaborators/dave/permission",
               StandInServer::reply(200, R"({"permission":"write"})"));
    comments.addToken("dispatcher-token", "dispatcher-bot");
    forgejo.start();
    comments.markPullRequest(kRepo, kPull);
    EXPECT_FALSE(writeFileAtomic(tokenFile, "read-token\n", 0600, Durability::Buffered));
    relayPort = unusedPort();
  }

  std::map<std::string, std::optional<std::string>> env() const {
    return {{"HOME", home.str()},
            {"TOVAN_WEBHOOK_SECRET", kSampleSecret},
            {"TOVAN_FLEET_SECRET", kFleet},
            {"TOVAN_TEST_RELAY_DELIVERY_TIMEOUT", "2s"},
            {"TOVAN_TEST_RELAY_RETRY_FIRST", "50ms"},
            {"TOVAN_TEST_RELAY_RETRY_MAX", "300ms"},
            {"TOVAN_TEST_RELAY_REFRESH", "500ms"}};
  }

  std::string relayBase() const { return "http://127.0.0.1:" + std::to_string(relayPort); }

  // The relay on its fixed port, with catch-up unless told otherwise.
  std::unique_ptr<BackgroundProcess> startRelay(bool catchUp = true,
                                                std::map<std::string, std::optional<std::string>> extraEnv = {}) {
    std::vector<std::string> args = {"relay", "run", "--port", std::to_string(relayPort), "--state-file", stateFile};
    if (catchUp) {
      args.insert(args.end(), {"--forgejo-url", forgejo.baseURL(), "--forgejo-token-file", tokenFile,
                               "--catch-up-interval", "300ms"});
    }
    RunOptions o;
    o.env = env();
    for (auto& [name, value] : extraEnv) o.env[name] = value;
    auto relay = startTovan(args, o);
    EXPECT_TRUE(relay->waitForOutput("relay: listening on :", 20s)) << relay->err();
    EXPECT_TRUE(waitUntilHealthy(client, relayPort, 10s));
    return relay;
  }

  struct Slot {
    int port = 0;
    std::string log;
  };
  Slot slot(const std::string& name) {
    return Slot{unusedPort(), home.file("wakeup-" + name + ".log")};
  }

  // A real listener for `watch` (--all or --issue N).
  std::unique_ptr<BackgroundProcess> startListener(const Slot& s, std::vector<std::string> watch) {
    std::vector<std::string> args = {"agent", "wakeup", "--relay", relayBase(), "--repo", kRepo,
                                     "--port", std::to_string(s.port), "--url",
                                     "http://127.0.0.1:" + std::to_string(s.port) + "/wakeup", "--log-file", s.log,
                                     // These listeners are about delivery, not about who may comment.
                                     "--allow-any-commenter"};
    args.insert(args.end(), watch.begin(), watch.end());
    RunOptions o;
    o.env = env();
    o.env["TOVAN_CREDENTIALS_PATH"] = home.file("credentials.json");
    auto listener = startTovan(args, o);
    EXPECT_TRUE(listener->waitForOutput("wakeup listener ready on :", 20s)) << listener->err();
    return listener;
  }

  // Forgejo's delivery of a new comment, as its webhook sends it.
  HttpRequest webhookFor(int64_t commentId, int64_t issue, const std::string& body) const {
    auto doc = parseJson(webhookSample("issue_comment_created_pull.json"));
    Json d = *doc;
    d["comment"]["id"] = commentId;
    d["comment"]["body"] = body;
    d["issue"]["number"] = issue;
    HttpRequest request{"POST", relayBase() + "/hooks/forgejo", {}, toJson(d)};
    request.headers = {{"Content-Type", "application/json"},
                       {"X-Forgejo-Event", "issue_comment"},
                       {"X-Forgejo-Delivery", "delivery-" + std::to_string(commentId)},
                       {"X-Forgejo-Signature", hmacSha256Hex(kSampleSecret, request.body)}};
    return request;
  }

  // Sends it as Forgejo does: once, given up after 5 seconds.
  Result<HttpResponse> deliver(int64_t commentId, int64_t issue, const std::string& body) const {
    HttpClient forgejoClient(5s);
    return forgejoClient.send(webhookFor(commentId, issue, body));
  }

  TempDir home;
  std::string stateFile = home.file("relay-registrations.json");
  std::string tokenFile = home.file("forgejo-token");
  StandInServer forgejo;
  ForgeComments comments{forgejo};
  int relayPort = 0;
  HttpClient client{10s};
};

TEST_F(RelayDurabilityTest, ACommentMadeWhileTheRelayWasDownIsCaughtUpAndReachesEachListenerOnce) {
  auto relay = startRelay();
  Slot all = slot("all"), owner = slot("owner");
  auto wildcard = startListener(all, {"--all"});
  auto prOwner = startListener(owner, {"--issue", std::to_string(kPull)});
  // The first round sets the position: history is never replayed.
  ASSERT_TRUE(relay->waitForOutput("relay: catching up on the registered repositories' comments")) << relay->err();
  ASSERT_TRUE(waitFor([&] { return forgejo.requests().size() >= 2; }, 10s));

  relay->stop();
  // A review comment on the slot's pull request, and a plain one elsewhere,
  // while the relay is down: Forgejo's deliveries fail and are never retried.
  const int64_t onPull = comments.add(kRepo, kPull, "carol", "please rename the flag");
  const int64_t onIssue = comments.add(kRepo, 7, "dave", "/claude look at this");
  EXPECT_FALSE(deliver(onPull, kPull, "please rename the flag"));

  relay = startRelay();
  // Within one catch-up interval of the start, each listener has it once.
  ASSERT_TRUE(waitFor([&] { return occurrences(owner.log, commentKey(onPull)) == 1; }, 10s)) << relay->err();
  ASSERT_TRUE(waitFor([&] { return occurrences(all.log, commentKey(onIssue)) == 1; }, 10s)) << relay->err();
  EXPECT_EQ(occurrences(all.log, commentKey(onPull)), 1u);
  EXPECT_EQ(occurrences(owner.log, commentKey(onIssue)), 0u);  // not its issue
  // The same event a webhook would have made, the title looked up.
  EXPECT_EQ(occurrences(owner.log, R"("issue":13,"title":"Handle empty config files","user":"carol")"), 1u)
      << *readFile(owner.log);
  EXPECT_TRUE(relay->waitForOutput("never came by webhook")) << relay->err();

  // A late webhook of the same comment, and later rounds, relay nothing again.
  auto late = deliver(onPull, kPull, "please rename the flag");
  ASSERT_TRUE(late);
  EXPECT_EQ(late->status, 200);
  EXPECT_EQ(late->body, "already accepted\n");
  const size_t listings = forgejo.requests().size();
  ASSERT_TRUE(waitFor([&] { return forgejo.requests().size() >= listings + 3; }, 10s));
  EXPECT_EQ(occurrences(owner.log, commentKey(onPull)), 1u);
  EXPECT_EQ(occurrences(all.log, commentKey(onPull)), 1u);
  EXPECT_EQ(occurrences(all.log, commentKey(onIssue)), 1u);
  // Counted as received, apart from what webhooks bring (here none: the
  // late one was a repeat).
  auto metrics = callLoopback(client, relayPort, "GET", "/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(sampleValue(metrics->body, R"(tovan_relay_deliveries_received_total{event="issue_comment",source="catch_up"})"),
            2)
      << metrics->body;
  EXPECT_EQ(sampleValue(metrics->body, R"(tovan_relay_deliveries_received_total{event="issue_comment",source="webhook"})"),
            -1);

  // The listing shows the position and the empty outboxes.
  auto listed = callLoopback(client, relayPort, "GET", "/registrations");
  ASSERT_TRUE(listed);
  auto doc = parseJson(listed->body);
  ASSERT_TRUE(doc && doc->is_array() && doc->size() == 2) << listed->body;
  for (const auto& entry : *doc) {
    EXPECT_TRUE(entry.contains("catch_up_position")) << entry.dump();
    EXPECT_EQ(entry["outbox_depth"], 0) << entry.dump();
  }
}

TEST_F(RelayDurabilityTest, ARequestMadeWhileTheRelayWasDownIsAnsweredOnceByTheDispatcher) {
  auto relay = startRelay();
  Slot one = slot("tovan-slot-1");
  auto listener = startListener(one, {"--issue", "999", "--slot", "tovan-slot-1", "--events", "dispatch"});
  const int dispatcherPort = unusedPort();
  RunOptions o;
  o.env = env();
  o.env["FORGEJO_TOKEN"] = std::nullopt;
  o.env["TOVAN_CREDENTIALS_PATH"] = home.file("credentials.json");
  ASSERT_FALSE(writeFileAtomic(home.file("dispatcher-token"), "dispatcher-token\n", 0600, Durability::Buffered));
  auto dispatcher = startTovan({"dispatcher", "run", "--repo", kRepo, "--relay", relayBase(), "--port",
                                std::to_string(dispatcherPort), "--url",
                                "http://127.0.0.1:" + std::to_string(dispatcherPort), "--forgejo-url",
                                forgejo.baseURL(), "--forgejo-token-file", home.file("dispatcher-token"),
                                "--state-file", home.file("dispatcher.json"), "--slot",
                                "tovan-slot-1=http://127.0.0.1:" + std::to_string(one.port)},
                               o);
  ASSERT_TRUE(dispatcher->waitForOutput("registered wildcard", 20s)) << dispatcher->err();
  ASSERT_TRUE(waitFor([&] { return forgejo.requestsTo("/api/v1/repos/alice/widgets/issues/comments").size() >= 1; },
                      10s));
  relay->stop();
  const int64_t id = comments.add(kRepo, 7, "dave", "/claude fix the flaky test");
  EXPECT_FALSE(deliver(id, 7, "/claude fix the flaky test"));  // Forgejo's one try fails

  relay = startRelay();
  ASSERT_TRUE(waitFor([&] { return comments.containing(kRepo, 7, "Picked up by **tovan-slot-1**").size() == 1; },
                      10s))
      << relay->err() << dispatcher->err();
  ASSERT_TRUE(waitFor([&] { return occurrences(one.log, "fix the flaky test") == 1; }, 10s));
  // Later rounds, and Forgejo's late delivery, answer nothing again.
  const size_t listings = forgejo.requestsTo("/api/v1/repos/alice/widgets/issues/comments").size();
  ASSERT_TRUE(waitFor(
      [&] { return forgejo.requestsTo("/api/v1/repos/alice/widgets/issues/comments").size() >= listings + 3; }, 10s));
  EXPECT_EQ(comments.containing(kRepo, 7, "Picked up by").size(), 1u);
  EXPECT_EQ(occurrences(one.log, "fix the flaky test"), 1u);
}

TEST_F(RelayDurabilityTest, WithoutATokenTheRelaySaysWhatCannotBeRecovered) {
  auto relay = startRelay(false);
  EXPECT_TRUE(relay->waitForOutput("deliveries that Forgejo failed to make")) << relay->err();
  EXPECT_TRUE(relay->waitForOutput("cannot be recovered for the listeners")) << relay->err();
}

TEST_F(RelayDurabilityTest, AListenerDownWhileACommentIsRelayedWritesItOnceWhenBack) {
  auto relay = startRelay(false);
  Slot owner = slot("owner");
  auto listener = startListener(owner, {"--issue", std::to_string(kPull)});
  ASSERT_TRUE(listener->waitForOutput("registered: relay="));
  // Killed: no deregistration, so the relay keeps its outbox.
  listener->signal(SIGKILL);
  listener->wait();
  auto answer = deliver(4711, kPull, "a review comment");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "accepted for 1 listeners\n");
  ASSERT_TRUE(relay->waitForOutput("failed (try 2)", 10s)) << relay->err();
  EXPECT_EQ(occurrences(owner.log, commentKey(4711)), 0u);

  listener = startListener(owner, {"--issue", std::to_string(kPull)});
  ASSERT_TRUE(waitFor([&] { return occurrences(owner.log, commentKey(4711)) == 1; }, 10s)) << relay->err();
  // A second start of the listener (its record of written deliveries kept
  // beside the file) and the relay's own restart bring no second line.
  listener->stop();
  relay->stop();
  relay = startRelay(false);
  listener = startListener(owner, {"--issue", std::to_string(kPull)});
  auto sentinel = deliver(4712, kPull, "sentinel");
  ASSERT_TRUE(waitFor([&] { return occurrences(owner.log, commentKey(4712)) == 1; }, 10s)) << relay->err();
  EXPECT_EQ(occurrences(owner.log, commentKey(4711)), 1u);
  struct stat st {};
  ASSERT_EQ(::stat((owner.log + ".deliveries").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((stateFile + ".outbox").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(RelayDurabilityTest, WhatWaitsForAListenerOutlivesARelayDownLongerThanItsRegistration) {
  const std::map<std::string, std::optional<std::string>> shortLived = {
      {"TOVAN_TEST_RELAY_REGISTRATION_LIFETIME", "2s"}};
  auto relay = startRelay(false, shortLived);
  Slot owner = slot("owner");
  auto listener = startListener(owner, {"--issue", std::to_string(kPull)});
  listener->signal(SIGKILL);
  listener->wait();
  auto answer = deliver(6161, kPull, "made while the listener was down");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "accepted for 1 listeners\n");
  relay->signal(SIGKILL);
  relay->wait();
  std::this_thread::sleep_for(2500ms);  // the registration expires while the relay is down
  relay = startRelay(false, shortLived);
  EXPECT_TRUE(relay->waitForOutput("restored 0 registrations")) << relay->err();
  EXPECT_TRUE(relay->waitForOutput("restored 1 undelivered events for 1 receivers")) << relay->err();
  // The listener comes back and registers anew: what waited for it arrives.
  listener = startListener(owner, {"--issue", std::to_string(kPull)});
  EXPECT_TRUE(waitFor([&] { return occurrences(owner.log, commentKey(6161)) == 1; }, 10s)) << relay->err();
}

TEST_F(RelayDurabilityTest, TheListenerWritesADeliveryOnceHoweverOftenItComes) {
  auto relay = startRelay(false);
  Slot s = slot("s");
  auto post = [&](const std::string& id, const std::string& body) {
    HttpRequest request{"POST", "http://127.0.0.1:" + std::to_string(s.port) + "/wakeup",
                        {{"Content-Type", "application/json"}, {std::string(kHopDeliveryHeader), id}}, body};
    signHop(request, kFleet);
    auto r = client.send(request);
    EXPECT_TRUE(r && r->status == 200) << (r ? r->body : r.error().message());
  };
  const std::string dispatch = R"({"event":"dispatch","intent":"fix it","comment_id":77})";
  auto listener = startListener(s, {"--all"});
  post("dispatch-77", dispatch);
  post("dispatch-77", dispatch);
  listener->stop();
  listener = startListener(s, {"--all"});
  post("dispatch-77", dispatch);
  post("dispatch-78", R"({"event":"dispatch","intent":"and this","comment_id":78})");
  EXPECT_EQ(occurrences(s.log, commentKey(77)), 1u) << *readFile(s.log);
  EXPECT_EQ(occurrences(s.log, commentKey(78)), 1u);
  // Without an id every POST is written, as before.
  auto plain = callLoopback(client, s.port, "POST", "/wakeup", R"({"event":"broadcast","comment_id":79})");
  plain = callLoopback(client, s.port, "POST", "/wakeup", R"({"event":"broadcast","comment_id":79})");
  EXPECT_EQ(occurrences(s.log, commentKey(79)), 2u);
}

TEST_F(RelayDurabilityTest, KillingTheRelayAtRandomMomentsLosesAndDoublesNothing) {
  auto relay = startRelay(false);
  Slot all = slot("all");
  auto listener = startListener(all, {"--all"});
  constexpr int kComments = 40;
  std::mt19937 random(std::random_device{}());
  std::atomic<bool> done{false};
  std::atomic<int> kills{0};
  std::mutex relayMu;
  // The killer: a kill -9 every 150-600 ms, then a start on the same file.
  std::thread killer([&, seed = random()] {
    std::mt19937 pause(seed);
    while (!done) {
      std::this_thread::sleep_for(std::chrono::milliseconds(150 + pause() % 450));
      if (done) break;
      std::lock_guard lock(relayMu);
      relay->signal(SIGKILL);
      relay->wait();
      ++kills;
      relay = startRelay(false);
    }
  });
  // Forgejo's side: each comment sent until the relay accepted it (what the
  // catch-up does for the ones whose delivery failed).
  for (int i = 0; i < kComments; ++i) {
    const int64_t id = 9000 + i;
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 100));
    for (int attempt = 0; attempt < 400; ++attempt) {
      auto r = deliver(id, 7, "streamed " + std::to_string(i));
      if (r && r->status == 200) break;
      std::this_thread::sleep_for(20ms);
    }
  }
  done = true;
  killer.join();
  EXPECT_GE(kills.load(), 3);
  for (int i = 0; i < kComments; ++i) {
    const int64_t id = 9000 + i;
    EXPECT_TRUE(waitFor([&] { return occurrences(all.log, commentKey(id)) >= 1; }, 15s)) << "comment " << id;
    EXPECT_EQ(occurrences(all.log, commentKey(id)), 1u) << "comment " << id;
  }
}

TEST_F(RelayDurabilityTest, ARelayRestartedWithoutItsFilesHearsFromEveryoneWithinTheRenewalPeriod) {
  auto relay = startRelay(false);
  Slot a = slot("a"), b = slot("b");
  auto first = startListener(a, {"--all"});
  auto second = startListener(b, {"--issue", std::to_string(kPull)});
  relay->signal(SIGKILL);
  relay->wait();
  std::filesystem::remove(stateFile);
  std::filesystem::remove(stateFile + ".outbox");
  relay = startRelay(false);
  // The renewals (every 500 ms here, every few minutes for real) register both again.
  ASSERT_TRUE(relay->waitForOutput("registered repo=alice/widgets issue=13 branch=\"\" url=http://127.0.0.1:" +
                                        std::to_string(b.port), 10s))
      << relay->err();
  ASSERT_TRUE(relay->waitForOutput("registered repo=alice/widgets issue=0 branch=\"\" url=http://127.0.0.1:" +
                                        std::to_string(a.port), 10s))
      << relay->err();
  auto answer = deliver(5151, kPull, "after the loss");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "accepted for 2 listeners\n");
  EXPECT_TRUE(waitFor([&] { return occurrences(a.log, commentKey(5151)) == 1; }, 10s));
  EXPECT_TRUE(waitFor([&] { return occurrences(b.log, commentKey(5151)) == 1; }, 10s));
}

// A listener stopped with SIGTERM deregisters. What the relay accepts for it
// meanwhile is kept, not tried, and delivered once when it is back: started
// again (a `systemctl restart`, a deploy, a reboot), it misses nothing and
// writes nothing twice, however often that happens while comments stream in.
TEST_F(RelayDurabilityTest, AListenerRestartedWithSigtermWhileCommentsStreamWritesEachOnce) {
  auto relay = startRelay(false);
  Slot owner = slot("owner");
  auto listener = startListener(owner, {"--issue", std::to_string(kPull)});
  constexpr int kComments = 60;
  std::atomic<int> sent{0};
  std::thread forgejoSide([&] {
    std::mt19937 pause(std::random_device{}());
    for (int i = 0; i < kComments; ++i) {
      auto r = deliver(7000 + i, kPull, "streamed " + std::to_string(i));
      EXPECT_TRUE(r && r->status == 200 && r->body == "accepted for 1 listeners\n")
          << i << ": " << (r ? r->body : r.error().message());
      ++sent;
      std::this_thread::sleep_for(std::chrono::milliseconds(10 + pause() % 40));
    }
  });
  int restarts = 0;
  for (int round = 1; round <= 3; ++round) {
    const int before = sent.load();
    ASSERT_TRUE(waitFor([&] { return sent.load() >= before + 5; }, 20s));
    auto stopped = listener->stop();
    EXPECT_EQ(stopped.exitCode, 0) << stopped.err;
    ASSERT_NE(stopped.err.find("deregistered\n"), std::string::npos) << stopped.err;
    // Comments arrive while it is away.
    const int away = sent.load();
    ASSERT_TRUE(waitFor([&] { return sent.load() >= std::min(away + 3, kComments); }, 20s));
    listener = startListener(owner, {"--issue", std::to_string(kPull)});
    ++restarts;
  }
  forgejoSide.join();
  for (int i = 0; i < kComments; ++i) {
    const int64_t id = 7000 + i;
    EXPECT_TRUE(waitFor([&] { return occurrences(owner.log, commentKey(id)) >= 1; }, 15s)) << "comment " << id;
    EXPECT_EQ(occurrences(owner.log, commentKey(id)), 1u) << "comment " << id;
  }
  // Each return was taken up as such, the kept events sent at once.
  EXPECT_EQ(occurrencesIn(relay->err(), "again after deregistering: "), static_cast<size_t>(restarts)) << relay->err();
  EXPECT_EQ(occurrencesIn(relay->err(), "its events are kept for 15m0s for it to register again"),
            static_cast<size_t>(restarts));
  // In the order they were accepted, across the restarts.
  auto text = readFile(owner.log);
  ASSERT_TRUE(text);
  size_t last = 0;
  for (int i = 0; i < kComments; ++i) {
    const size_t at = text->find(commentKey(7000 + i));
    ASSERT_NE(at, std::string::npos);
    EXPECT_GT(at, last) << "comment " << 7000 + i << " out of order";
    last = at;
  }
}

TEST_F(RelayDurabilityTest, WhatIsKeptForADepartedListenerThatNeverComesBackIsDroppedAfterTheGrace) {
  const std::map<std::string, std::optional<std::string>> shortGrace = {
      {"TOVAN_TEST_RELAY_DEPARTURE_GRACE", "3s"}, {"TOVAN_TEST_RELAY_EXPIRY_SWEEP", "100ms"}};
  auto relay = startRelay(false, shortGrace);
  Slot owner = slot("owner");
  auto listener = startListener(owner, {"--issue", std::to_string(kPull)});
  const std::string url = "http://127.0.0.1:" + std::to_string(owner.port) + "/wakeup";
  ASSERT_EQ(listener->stop().exitCode, 0);
  for (int64_t id : {8101, 8102, 8103}) {
    auto answer = deliver(id, kPull, "while it is gone");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body, "accepted for 1 listeners\n");
  }
  // Listed as departed, with what is kept for it; counted apart.
  auto listed = callLoopback(client, relayPort, "GET", "/registrations");
  ASSERT_TRUE(listed);
  auto doc = parseJson(listed->body);
  ASSERT_TRUE(doc && doc->is_array() && doc->size() == 1) << listed->body;
  EXPECT_TRUE((*doc)[0].contains("departed_at")) << listed->body;
  EXPECT_EQ((*doc)[0]["outbox_depth"], 3) << listed->body;
  auto metrics = callLoopback(client, relayPort, "GET", "/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(sampleValue(metrics->body, "tovan_relay_registrations_departed"), 1) << metrics->body;
  EXPECT_EQ(sampleValue(metrics->body, "tovan_relay_registrations"), 0);

  ASSERT_TRUE(relay->waitForOutput("relay: departed registration repo=alice/widgets issue=13 branch=\"\" url=" + url +
                                       " did not register again within 3s of its deregistration; 3 kept events "
                                       "dropped",
                                   15s))
      << relay->err();
  listed = callLoopback(client, relayPort, "GET", "/registrations");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->body, "[]\n");
  metrics = callLoopback(client, relayPort, "GET", "/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(sampleValue(metrics->body, R"(tovan_relay_deliveries_failed_total{event="issue_comment"})"), 3)
      << metrics->body;
  EXPECT_EQ(sampleValue(metrics->body, "tovan_relay_registrations_departed"), 0);
  // Coming back later is a new registration: what was dropped stays dropped.
  listener = startListener(owner, {"--issue", std::to_string(kPull)});
  ASSERT_TRUE(deliver(8104, kPull, "after its return"));
  ASSERT_TRUE(waitFor([&] { return occurrences(owner.log, commentKey(8104)) == 1; }, 10s)) << relay->err();
  for (int64_t id : {8101, 8102, 8103}) EXPECT_EQ(occurrences(owner.log, commentKey(id)), 0u) << id;
}

TEST_F(RelayDurabilityTest, ARelayKilledWhileAListenerIsDepartedStillKeepsItsEvents) {
  auto relay = startRelay(false);
  Slot owner = slot("owner");
  auto listener = startListener(owner, {"--issue", std::to_string(kPull)});
  ASSERT_EQ(listener->stop().exitCode, 0);
  ASSERT_TRUE(deliver(8201, kPull, "before the relay's kill"));
  relay->signal(SIGKILL);
  relay->wait();
  relay = startRelay(false);
  EXPECT_TRUE(relay->waitForOutput("restored 1 registrations from " + stateFile + ", 1 of them departed"))
      << relay->err();
  auto answer = deliver(8202, kPull, "after the relay's restart");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->body, "accepted for 1 listeners\n");  // still matched
  // Nothing is tried meanwhile: the restarted relay holds it too.
  auto listed = callLoopback(client, relayPort, "GET", "/registrations");
  ASSERT_TRUE(listed);
  auto doc = parseJson(listed->body);
  ASSERT_TRUE(doc && doc->is_array() && doc->size() == 1) << listed->body;
  EXPECT_TRUE((*doc)[0].contains("departed_at")) << listed->body;
  EXPECT_EQ((*doc)[0]["outbox_depth"], 2) << listed->body;
  EXPECT_EQ(relay->err().find("failed (try"), std::string::npos) << relay->err();

  listener = startListener(owner, {"--issue", std::to_string(kPull)});
  ASSERT_TRUE(waitFor([&] { return occurrences(owner.log, commentKey(8202)) == 1; }, 10s)) << relay->err();
  EXPECT_EQ(occurrences(owner.log, commentKey(8201)), 1u);
  auto text = readFile(owner.log);
  ASSERT_TRUE(text);
  EXPECT_LT(text->find(commentKey(8201)), text->find(commentKey(8202)));  // in order
  EXPECT_TRUE(relay->waitForOutput("again after deregistering: 2 kept events to deliver")) << relay->err();
}

// Back with another registration (the slot now works on another issue), a
// departed listener gets what it watches now, not what it left behind.
TEST_F(RelayDurabilityTest, ADepartedListenerBackWithOtherFlagsGetsOnlyWhatItNowWatches) {
  auto relay = startRelay(false);
  Slot s = slot("moving");
  auto listener = startListener(s, {"--all"});
  ASSERT_EQ(listener->stop().exitCode, 0);
  ASSERT_TRUE(deliver(8301, kPull, "on the pull request"));
  ASSERT_TRUE(deliver(8302, 7, "on issue 7"));
  ASSERT_TRUE(deliver(8303, kPull, "on the pull request again"));
  listener = startListener(s, {"--issue", "7"});
  ASSERT_TRUE(waitFor([&] { return occurrences(s.log, commentKey(8302)) == 1; }, 10s)) << relay->err();
  EXPECT_TRUE(relay->waitForOutput(
      "again after deregistering: 1 kept events to deliver, 2 dropped that this registration does not watch"))
      << relay->err();
  ASSERT_TRUE(deliver(8304, 7, "a sentinel on issue 7"));
  ASSERT_TRUE(waitFor([&] { return occurrences(s.log, commentKey(8304)) == 1; }, 10s));
  EXPECT_EQ(occurrences(s.log, commentKey(8301)), 0u);
  EXPECT_EQ(occurrences(s.log, commentKey(8303)), 0u);
  // The old registration is gone with its departure: one listed.
  auto listed = callLoopback(client, relayPort, "GET", "/registrations");
  ASSERT_TRUE(listed);
  auto doc = parseJson(listed->body);
  ASSERT_TRUE(doc && doc->is_array() && doc->size() == 1) << listed->body;
  EXPECT_EQ((*doc)[0]["issue"], 7);
  EXPECT_FALSE((*doc)[0].contains("departed_at"));
}

}  // namespace
}  // namespace tovan::testing
