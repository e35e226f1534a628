// The whole loop with real processes: the dispatcher and two wakeup
// listeners in slot worktrees, a stand-in relay that delivers comments as
// Forgejo's webhooks would, and a stand-in Forgejo. The agents' reports are
// made with the real one-shot commands, run inside the worktrees.
#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent_fixture.h"
#include "core/file.h"
#include "support/test_ca.h"

namespace tovan::testing::agent_e2e {
namespace {

namespace fs = std::filesystem;

class AgentLoopTest : public ListenerTest {
 protected:
  struct Slot {
    std::string name;
    std::string dir;
    std::string log;
    int port = 0;
    std::unique_ptr<BackgroundProcess> process;
  };

  AgentLoopTest() {
    forge.on("GET", "/api/v1/user", StandInServer::reply(200, R"({"login":"tovan-bot"})"));
    forge.on("GET", "/api/v1/repos/o/r/collaborators/alice/permission",
             StandInServer::reply(200, R"({"permission":"write"})"));
    for (int n : {42, 43, 44, 57}) {
      forge.on("POST", "/api/v1/repos/o/r/issues/" + std::to_string(n) + "/comments",
               StandInServer::reply(201, R"({"id":1})"));
    }
    forge.start();
  }

  void startSlots() {
    for (int n : {1, 2}) {
      Slot s;
      s.name = "tovan-slot-" + std::to_string(n);
      s.dir = home.file(s.name);
      s.log = home.file(s.name + ".log");
      s.port = unusedPort();
      fs::create_directories(s.dir);
      port = s.port;
      // The worktree names the slot; only the port is given, to stay clear of
      // whatever else runs on this machine.
      s.process = startListener({"--all", "--repo", "o/r", "--port", std::to_string(s.port), "--url", wakeupURL(),
                                 "--log-file", s.log, "--events", "dispatch,stop"},
                                s.dir);
      slots.push_back(std::move(s));
    }
  }

  void startDispatcher() {
    dispatcherPort = unusedPort();
    RunOptions o = options();
    o.env["SSL_CERT_FILE"] = TestCA::get().caFile();
    o.env["FORGEJO_TOKEN"] = std::nullopt;
    o.env["MATRIX_SYNC_TOKEN"] = std::nullopt;
    dispatcher = startTovan({"dispatcher", "run", "--repo", "o/r", "--relay", relay.baseURL(), "--port",
                             std::to_string(dispatcherPort), "--forgejo-url", forge.baseURL(), "--forgejo-token",
                             "dispatcher-secret", "--state-file", home.file("state.json"), "--slot",
                             slots[0].name + "=http://127.0.0.1:" + std::to_string(slots[0].port), "--slot",
                             slots[1].name + "=http://127.0.0.1:" + std::to_string(slots[1].port)},
                            o);
    ASSERT_TRUE(dispatcher->waitForOutput("registered wildcard with relay", 20s)) << dispatcher->err();
    // Serving begins only after the registration; wait for it, so no delivery waits on start-up.
    ASSERT_TRUE(waitUntilHealthy(client, dispatcherPort, 20s)) << dispatcher->err();
  }

  // The comment is written on the forge, which lists it from then on (the
  // dispatcher confirms each event against that list), and the relay
  // delivers its event.
  void comment(int issue, const std::string& text) {
    {
      std::lock_guard<std::mutex> lock(commentsMu);
      written[issue].push_back({{"id", ++commentIDs}, {"user", {{"login", "alice"}}}, {"body", text}});
    }
    forge.on("GET", "/api/v1/repos/o/r/issues/" + std::to_string(issue) + "/comments",
             [this, issue](const RecordedRequest&) {
               std::lock_guard<std::mutex> lock(commentsMu);
               return StandInResponse{200, {}, written[issue].dump()};
             });
    nlohmann::json evt = {{"event", "issue_comment"}, {"repo", "o/r"}, {"issue", issue},
                          {"title", "Issue"},         {"user", "alice"}, {"comment", text}};
    for (const auto& d : relay.deliver(evt.dump())) EXPECT_EQ(d.status, 200) << d.url << " " << d.error;
  }

  // The WAKEUP lines of a slot's file, parsed.
  std::vector<nlohmann::json> lines(const Slot& s) const {
    std::vector<nlohmann::json> out;
    auto text = readFile(s.log);
    if (!text) return out;
    size_t at = 0;
    while (at < text->size()) {
      size_t end = text->find('\n', at);
      EXPECT_EQ(text->compare(at, 7, "WAKEUP "), 0);
      out.push_back(nlohmann::json::parse(text->substr(at + 7, end - at - 7)));
      at = end + 1;
    }
    return out;
  }

  // Runs `tovan agent <args>` inside the slot's worktree.
  RunResult agent(const Slot& s, std::vector<std::string> args) {
    args.insert(args.begin(), "agent");
    args.push_back("--dispatcher-url");
    args.push_back("http://127.0.0.1:" + std::to_string(dispatcherPort));
    return runTovan(args, options(s.dir));
  }

  nlohmann::json slotsListing() {
    HttpClient c(10s);
    auto r = c.send(HttpRequest{"GET", "http://127.0.0.1:" + std::to_string(dispatcherPort) + "/slots", {}, ""});
    EXPECT_TRUE(r);
    return r ? nlohmann::json::parse(r->body) : nlohmann::json();
  }

  StandInServer forge{Scheme::Https};
  std::mutex commentsMu;
  std::map<int, nlohmann::json> written;  // issue -> the comments listed on it
  int commentIDs = 0;
  std::vector<Slot> slots;
  std::unique_ptr<BackgroundProcess> dispatcher;
  int dispatcherPort = 0;
};

TEST_F(AgentLoopTest, CommentsReachTheRightSlotsAndReportsCloseTheLoop) {
  startSlots();
  startDispatcher();
  Slot& one = slots[0];
  Slot& two = slots[1];

  // A comment reaches slot 1's file (the relay answers only once it is handled).
  comment(42, "/claude fix the flaky test");
  auto got = lines(one);
  ASSERT_EQ(got.size(), 1u) << dispatcher->err();
  EXPECT_EQ(got[0]["event"], "dispatch");
  EXPECT_EQ(got[0]["intent"], "fix the flaky test");
  EXPECT_EQ(got[0]["issue"], 42);
  EXPECT_TRUE(lines(two).empty());

  // opened-pr, done, then a comment on that pull request: back to slot 1.
  auto opened = agent(one, {"opened-pr", "57"});
  EXPECT_EQ(opened.exitCode, 0) << opened.err;
  EXPECT_EQ(opened.out, "slot tovan-slot-1 recorded opened PR #57\n");
  auto done = agent(one, {"done"});
  EXPECT_EQ(done.exitCode, 0) << done.err;
  EXPECT_EQ(done.out, "slot tovan-slot-1 marked free\n");
  comment(57, "/claude address the review");
  got = lines(one);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1]["issue"], 57);

  // Slot 1 busy: the next request goes to slot 2, the one after is queued.
  comment(43, "/claude update the docs");
  ASSERT_EQ(lines(two).size(), 1u);
  EXPECT_EQ(lines(two)[0]["issue"], 43);
  comment(44, "/claude bump the version");
  EXPECT_EQ(slotsListing()["queue_length"], 1);

  // Stop on 43: slot 2 gets the stop line, is freed, and the drain hands it 44.
  comment(43, "/claude stop");
  for (int i = 0; i < 400 && lines(two).size() < 3; ++i) std::this_thread::sleep_for(25ms);
  got = lines(two);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1]["event"], "stop");
  EXPECT_EQ(got[1]["issue"], 43);
  EXPECT_EQ(got[2]["event"], "dispatch");
  EXPECT_EQ(got[2]["issue"], 44);

  // Done in slot 1 frees it; nothing is left to drain.
  done = agent(one, {"done"});
  EXPECT_EQ(done.exitCode, 0) << done.err;
  auto listing = slotsListing();
  EXPECT_EQ(listing["queue_length"], 0);
  EXPECT_EQ(listing["slots"]["tovan-slot-1"]["status"], "free");
  EXPECT_EQ(listing["slots"]["tovan-slot-2"]["status"], "busy");
  EXPECT_EQ(listing["slots"]["tovan-slot-2"]["assigned_issue"], 44);

  // Acknowledgements were posted on the issues.
  const std::string acks44 = "/api/v1/repos/o/r/issues/44/comments";  // queued, then picked up
  auto acks = [&] {
    auto all = forge.requestsTo(acks44);
    return std::count_if(all.begin(), all.end(), [](const RecordedRequest& r) { return r.method == "POST"; });
  };
  for (int i = 0; i < 400 && acks() < 2; ++i) std::this_thread::sleep_for(25ms);
  EXPECT_EQ(acks(), 2);

  // Every process ends cleanly and the relay is left empty.
  EXPECT_EQ(dispatcher->stop(SIGTERM).exitCode, 0);
  for (auto& s : slots) EXPECT_EQ(s.process->stop(SIGTERM).exitCode, 0) << s.process->err();
  EXPECT_TRUE(relay.registrations().empty());
}

TEST_F(AgentLoopTest, ARequestWhileAllSlotsAreBusyWaitsForDone) {
  startSlots();
  startDispatcher();
  comment(42, "/claude first");
  comment(43, "/claude second");
  comment(44, "/claude third");
  EXPECT_EQ(slotsListing()["queue_length"], 1);
  ASSERT_EQ(lines(slots[0]).size(), 1u);
  ASSERT_EQ(lines(slots[1]).size(), 1u);

  auto done = agent(slots[1], {"done"});
  ASSERT_EQ(done.exitCode, 0) << done.err;
  for (int i = 0; i < 400 && lines(slots[1]).size() < 2; ++i) std::this_thread::sleep_for(25ms);
  auto got = lines(slots[1]);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1]["intent"], "third");
  EXPECT_EQ(got[1]["issue"], 44);
  EXPECT_EQ(slotsListing()["queue_length"], 0);
}

}  // namespace
}  // namespace tovan::testing::agent_e2e
