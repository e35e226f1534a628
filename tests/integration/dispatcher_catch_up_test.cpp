// `tovan dispatcher run` when it was not there: a comment made while it was
// stopped is answered once after its start, a pull request closed meanwhile
// stops its slot, a Matrix request sent meanwhile is handled once, and kill
// -9 at random moments while comments stream in leaves every comment
// acknowledged once and dispatched once.
#include <csignal>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include "dispatcher_fixture.h"
#include "support/forge_comments.h"
#include "support/matrix_homeserver.h"

namespace tovan::testing::dispatcher_e2e {
namespace {

std::string readAll(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class DispatcherCatchUpE2E : public DispatcherE2E {
 protected:
  DispatcherCatchUpE2E() { comments.addToken("dispatcher-secret", "tovan-bot"); }
  ~DispatcherCatchUpE2E() override { forge.stop(); }  // no request reaches `comments` once it is gone

  std::vector<std::string> args(const std::vector<const SlotListener*>& slots, std::string interval = "60s") const {
    auto a = runArgs(slots);
    a.insert(a.end(), {"--allow-any-commenter", "--catch-up-interval", interval});
    return a;
  }

  // Waits until the first catch-up round has kept its position.
  void waitForPosition() {
    for (int i = 0; i < 400; ++i) {
      if (readAll(stateFile).find("\"catch_up_position\"") != std::string::npos) return;
      std::this_thread::sleep_for(25ms);
    }
    ADD_FAILURE() << "no catch-up position in " << stateFile << ":\n" << readAll(stateFile);
  }

  std::string marker(int64_t id) const { return "<!-- tovan:ack " + std::to_string(id) + " -->"; }

  static std::vector<nlohmann::json> dispatches(const SlotListener& slot) {
    std::vector<nlohmann::json> out;
    for (const auto& m : slot.messages()) {
      if (m["event"] == "dispatch") out.push_back(m);
    }
    return out;
  }

  ForgeComments comments{forge};
};

TEST_F(DispatcherCatchUpE2E, CommentMadeWhileStoppedIsAnsweredOnceAfterTheStart) {
  SlotListener slot("slot-1");
  auto dispatcher = startDispatcher(args({&slot}));
  waitForPosition();
  ASSERT_EQ(dispatcher->stop(SIGTERM).exitCode, 0);

  const int64_t id = comments.add("o/r", 42, "alice", "/claude fix the flaky test");
  const auto started = std::chrono::steady_clock::now();
  dispatcher = startDispatcher(args({&slot}));
  for (int i = 0; i < 400 && dispatches(slot).empty(); ++i) std::this_thread::sleep_for(25ms);
  const auto answeredAfter = std::chrono::steady_clock::now() - started;
  ASSERT_EQ(dispatches(slot).size(), 1u) << dispatcher->err();
  EXPECT_LT(answeredAfter, 10s);
  EXPECT_EQ(dispatches(slot)[0]["intent"], "fix the flaky test");
  EXPECT_EQ(dispatches(slot)[0]["issue"], 42);

  // The webhook that failed while it was down arrives after all.
  nlohmann::json evt = nlohmann::json::parse(commentEvent(42, "/claude fix the flaky test"));
  evt["comment_id"] = id;
  auto late = call("POST", "/wakeup", evt.dump());
  ASSERT_TRUE(late && late->status == 200);
  ASSERT_TRUE(dispatcher->waitForOutput("was handled already")) << dispatcher->err();

  RunResult result = dispatcher->stop(SIGTERM);
  EXPECT_EQ(dispatches(slot).size(), 1u);
  EXPECT_EQ(comments.containing("o/r", 42, marker(id)).size(), 1u);
  EXPECT_EQ(comments.containing("o/r", 42, "Picked up by **slot-1**").size(), 1u);
  EXPECT_NE(result.err.find("catch-up: comment " + std::to_string(id) + " on o/r#42"), std::string::npos) << result.err;
}

TEST_F(DispatcherCatchUpE2E, PullRequestClosedWhileStoppedStopsAndFreesItsSlot) {
  SlotListener slot("slot-1");
  std::ofstream(stateFile) << R"({"slots": {"slot-1": {"status": "busy", "assigned_issue": 15,
    "assigned_repo": "o/r", "assigned_at": "2027-01-01T00:00:00Z"}}, "queue": null})";
  forge.on("GET", "/api/v1/repos/o/r/pulls/15",
           StandInServer::reply(200, R"({"number": 15, "state": "closed", "merged": true})"));
  auto dispatcher = startDispatcher(args({&slot}));
  for (int i = 0; i < 400 && slot.messages().empty(); ++i) std::this_thread::sleep_for(25ms);
  ASSERT_EQ(slot.messages().size(), 1u) << dispatcher->err();
  EXPECT_EQ(slot.messages()[0]["event"], "stop");
  EXPECT_EQ(slot.messages()[0]["issue"], 15);
  ASSERT_TRUE(dispatcher->waitForOutput("dispatcher: slot slot-1 marked free after stop")) << dispatcher->err();
  auto listing = nlohmann::json::parse(call("GET", "/slots")->body);
  EXPECT_EQ(listing["slots"]["slot-1"]["status"], "free");
}

// Comments stream in (each also as a webhook) while the dispatcher is
// killed with SIGKILL at random moments and started again, and the slots
// report done all the while. Afterwards every comment has one
// acknowledgement of each kind and one dispatch (resends carry the same
// delivery id, which the listener writes once).
TEST_F(DispatcherCatchUpE2E, KillNineWhileCommentsStreamInAnswersEachCommentOnce) {
  SlotListener a("slot-1"), b("slot-2"), c("slot-3");
  const std::vector<const SlotListener*> slots = {&a, &b, &c};
  const auto runArgs = args(slots, "1s");
  auto dispatcher = startDispatcher(runArgs);
  waitForPosition();

  constexpr int kComments = 30;
  std::mutex mu;
  std::map<int, int64_t> idOfIssue;
  std::atomic<bool> streaming{true}, freeing{true};
  std::thread streamer([&] {
    HttpClient c(3s);
    for (int i = 1; i <= kComments; ++i) {
      const int issue = 100 + i;
      const std::string body = "/claude work on " + std::to_string(issue);
      const int64_t id = comments.add("o/r", issue, "alice", body);
      {
        std::lock_guard lock(mu);
        idOfIssue[issue] = id;
      }
      nlohmann::json evt = nlohmann::json::parse(commentEvent(issue, body));
      evt["comment_id"] = id;
      HttpRequest r{"POST", "http://127.0.0.1:" + std::to_string(port) + "/wakeup",
                    {{"Content-Type", "application/json"}}, evt.dump()};
      (void)c.send(r);  // fails while the dispatcher is down, as Forgejo's delivery would
      std::this_thread::sleep_for(120ms);
    }
    streaming = false;
  });
  std::thread freer([&] {
    HttpClient c(2s);
    while (freeing) {
      for (const auto* s : slots) {
        HttpRequest r{"POST", "http://127.0.0.1:" + std::to_string(port) + "/slot/free",
                      {{"Content-Type", "application/json"}}, R"({"slot":")" + s->name + R"("})"};
        (void)c.send(r);
      }
      std::this_thread::sleep_for(150ms);
    }
  });

  std::mt19937 rng(20270102);
  int kills = 0;
  while (streaming || kills < 4) {
    std::this_thread::sleep_for(std::chrono::milliseconds(150 + rng() % 600));
    dispatcher->signal(SIGKILL);
    dispatcher->wait();
    ++kills;
    dispatcher = startDispatcher(runArgs);
  }
  streamer.join();

  auto dispatchedIssues = [&] {
    std::map<int, std::set<std::string>> deliveries;  // issue -> delivery ids
    for (const auto* s : slots) {
      for (const auto& r : s->server.requestsTo("/wakeup")) {
        auto msg = nlohmann::json::parse(r.body);
        if (msg["event"] == "dispatch") deliveries[msg["issue"].get<int>()].insert(r.header("X-Tovan-Delivery"));
      }
    }
    return deliveries;
  };
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (dispatchedIssues().size() < kComments && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  // One more catch-up round and retry period, for anything still owed.
  std::this_thread::sleep_for(1500ms);
  freeing = false;
  freer.join();
  RunResult last = dispatcher->stop(SIGTERM);

  const auto deliveries = dispatchedIssues();
  EXPECT_EQ(deliveries.size(), static_cast<size_t>(kComments)) << last.err;
  for (const auto& [issue, ids] : deliveries) {
    EXPECT_EQ(ids.size(), 1u) << "issue " << issue << " was dispatched " << ids.size() << " times";
    EXPECT_EQ(ids.count(""), 0u) << "issue " << issue << ": a dispatch without a delivery id";
  }
  for (const auto& [issue, id] : idOfIssue) {
    EXPECT_EQ(comments.containing("o/r", issue, marker(id)).size(), 1u) << "issue " << issue << ": pick-up acks";
    EXPECT_LE(comments.containing("o/r", issue, "tovan:ack " + std::to_string(id) + " queued").size(), 1u)
        << "issue " << issue << ": queued acks";
  }
  EXPECT_GE(kills, 4);
}

// A follow-up whose sticky slot cannot take it is not dropped: the requester
// is told it waits, and it is handed over once the slot answers again.
TEST_F(DispatcherE2E, FollowUpForAnUnreachableSlotWaitsAndIsHandedOverWhenItIsBack) {
  SlotListener slot("slot-1"), spare("slot-2");
  spare.server.on("GET", "/healthz", StandInServer::reply(503, ""));  // kept out of the way
  forge.on("POST", "/api/v1/repos/o/r/issues/42/comments", StandInServer::reply(201, R"({"id":1})"));
  listComment(42, "alice", "/claude first");
  auto a = runArgs({&slot, &spare});
  a.push_back("--allow-any-commenter");
  auto dispatcher = startDispatcher(a, {{"TOVAN_TEST_QUEUE_RETRY", "200ms"}});
  ASSERT_EQ(call("POST", "/wakeup", commentEvent(42, "/claude first"))->status, 200);
  ASSERT_EQ(slot.messages().size(), 1u);

  slot.server.on("POST", "/wakeup", StandInServer::reply(503, "restarting"));
  listComment(42, "alice", "/claude again");
  ASSERT_EQ(call("POST", "/wakeup", commentEvent(42, "/claude again"))->status, 200);
  auto posted = [&] {
    std::vector<std::string> out;
    for (const auto& r : forge.requestsTo("/api/v1/repos/o/r/issues/42/comments")) {
      if (r.method == "POST") out.push_back(nlohmann::json::parse(r.body)["body"]);
    }
    return out;
  };
  ASSERT_EQ(posted().size(), 2u) << dispatcher->err();
  EXPECT_EQ(posted()[1].rfind("**slot-1** cannot be reached right now — your request waits for it", 0), 0u)
      << posted()[1];
  EXPECT_TRUE(spare.messages().empty());

  slot.server.on("POST", "/wakeup", StandInServer::reply(200, ""));
  for (int i = 0; i < 400 && posted().size() < 3; ++i) std::this_thread::sleep_for(25ms);
  ASSERT_EQ(posted().size(), 3u) << dispatcher->err();
  EXPECT_EQ(posted()[2].rfind("**slot-1** received your follow-up: again", 0), 0u) << posted()[2];
  auto delivered = [&] {
    size_t n = 0;
    for (const auto& r : slot.server.requestsTo("/wakeup")) n += r.body.find("\"intent\":\"again\"") != std::string::npos;
    return n;
  };
  EXPECT_GE(delivered(), 2u);  // the refused try and the one that was taken
  EXPECT_TRUE(spare.messages().empty());
  std::this_thread::sleep_for(500ms);  // more retry periods: handed over once
  EXPECT_EQ(posted().size(), 3u);
  auto slots = nlohmann::json::parse(call("GET", "/slots")->body);
  EXPECT_EQ(slots["catch_up"]["held_for_slots"], 0);
}

constexpr const char* kCatchUpSyncToken = "syt_dispatcher_sync_secret";
constexpr const char* kCatchUpRoom = "!ops:example.org";

TEST_F(DispatcherCatchUpE2E, MatrixRequestSentWhileStoppedIsHandledOnceAfterTheStart) {
  StandInHomeserver hs("@claude-dispatcher:example.org", kCatchUpSyncToken);
  hs.addJoinedRoom(kCatchUpRoom);
  hs.start();
  SlotListener slot("slot-1");
  auto matrixArgs = args({&slot});
  matrixArgs.insert(matrixArgs.end(), {"--matrix-homeserver", hs.baseURL(), "--matrix-sync-token", kCatchUpSyncToken});

  const std::map<std::string, std::optional<std::string>> shortPolls = {{"TOVAN_TEST_MATRIX_LONG_POLL", "100ms"}};
  auto dispatcher = startDispatcher(matrixArgs, shortPolls);
  ASSERT_TRUE(dispatcher->waitForOutput("matrix sync: initial sync complete")) << dispatcher->err();
  hs.waitForSyncs(2);
  hs.postText(kCatchUpRoom, "@ann:example.org", "!claude first");
  for (int i = 0; i < 400 && dispatches(slot).empty(); ++i) std::this_thread::sleep_for(25ms);
  ASSERT_EQ(dispatches(slot).size(), 1u) << dispatcher->err();
  hs.waitForSyncs(hs.syncRequests().size() + 1);  // the answer that carried it has been kept
  ASSERT_EQ(dispatcher->stop(SIGTERM).exitCode, 0);
  // The position that came before the first request, for the replay below.
  std::string before;
  for (const auto& r : hs.syncRequests()) {
    if (r.query.find("since=") != std::string::npos) {
      before = r.query.substr(r.query.find("since=") + 6);
      before = before.substr(0, before.find('&'));
      break;
    }
  }
  ASSERT_FALSE(before.empty());

  hs.postText(kCatchUpRoom, "@ann:example.org", "!claude second");
  const size_t syncsBefore = hs.syncRequests().size();
  dispatcher = startDispatcher(matrixArgs, shortPolls);
  for (int i = 0; i < 400 && dispatches(slot).size() < 2; ++i) std::this_thread::sleep_for(25ms);
  ASSERT_EQ(dispatches(slot).size(), 2u) << dispatcher->err();
  EXPECT_EQ(dispatches(slot)[1]["intent"], "second");
  EXPECT_TRUE(dispatcher->waitForOutput("matrix sync: resuming from the kept position")) << dispatcher->err();
  // Resumed, not started afresh: the first request after the start carries the kept position.
  auto syncs = hs.syncRequests();
  ASSERT_GT(syncs.size(), syncsBefore);
  EXPECT_NE(syncs[syncsBefore].query.find("since="), std::string::npos) << syncs[syncsBefore].query;
  hs.waitForSyncs(hs.syncRequests().size() + 1);
  ASSERT_EQ(dispatcher->stop(SIGTERM).exitCode, 0);

  // A position from before both requests (a crash before the position was
  // kept): both are delivered again, and neither is acted on again.
  std::string state = readAll(stateFile);
  const auto key = state.find("\"matrix_next_batch\": \"");
  ASSERT_NE(key, std::string::npos) << state;
  const auto value = key + std::string("\"matrix_next_batch\": \"").size();
  state.replace(value, state.find('"', value) - value, before);
  std::ofstream(stateFile, std::ios::trunc) << state;
  dispatcher = startDispatcher(matrixArgs, shortPolls);
  ASSERT_TRUE(dispatcher->waitForOutput("matrix event")) << dispatcher->err();
  hs.waitForSyncs(hs.syncRequests().size() + 1);
  RunResult last = dispatcher->stop(SIGTERM);
  EXPECT_EQ(dispatches(slot).size(), 2u) << last.err;
  EXPECT_NE(last.err.find("was handled already; not acting on it again"), std::string::npos) << last.err;
}

}  // namespace
}  // namespace tovan::testing::dispatcher_e2e
