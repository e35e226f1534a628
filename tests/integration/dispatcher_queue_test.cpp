// The queue a requester can see and steer, end to end against the real
// binary: every free slot takes work at start, queued answers give the
// place, stops withdraw what waits, listings show places and requesters,
// and --max-busy stops work that never ends.
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <set>

#include "core/time.h"
#include "dispatcher_fixture.h"

namespace tovan::testing::dispatcher_e2e {
namespace {

// The text stops right before the place, so a test adds the number and the end of the sentence, as
// in kQueued + std::string("1 in the queue."). The std::string is needed because two C strings
// cannot be joined with +. Answers are compared whole, so a change of wording in the dispatcher
// must be made here too.
constexpr const char* kQueued =
    "All slots are currently busy — your request has been queued and will be picked up when one becomes "
    "available. It is number ";

class DispatcherQueueTest : public DispatcherE2E {
 protected:
  DispatcherQueueTest() {
    for (const char* user : {"alice", "bob"}) {
      forge.on("GET", std::string("/api/v1/repos/o/r/collaborators/") + user + "/permission",
               StandInServer::reply(200, R"({"permission":"write"})"));
    }
    forge.on("GET", "/api/v1/repos/o/r/collaborators/reader/permission",
             StandInServer::reply(200, R"({"permission":"read"})"));
    // The prefix covers the comments of whichever issue a test picks, so no test has to register
    // its own. It answers POST alone; what a GET finds comes from listComment.
    forge.onPrefix("POST", "/api/v1/repos/o/r/issues/", StandInServer::reply(201, R"({"id":1})"));
  }

  // A comment as Forgejo holds it and as the relay delivers it.
  void comment(int issue, const std::string& body, const std::string& user = "alice") {
    // Must come before the event is sent: the dispatcher asks Forgejo for the issue's comments to
    // confirm a command, and the comment has to be there by then.
    listComment(issue, user, body);
    auto answer = call("POST", "/wakeup", commentEvent(issue, body, user));
    // A fatal assertion in a helper leaves the helper, not the test, so the test goes on to its
    // own checks after a failure here.
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->status, 200);
  }

  // The bodies of the comments the dispatcher posted on `issue`, in order,
  // once there are at least `expected` (an acknowledgement may be posted by
  // another of the dispatcher's tasks just after the event was answered).
  std::vector<std::string> answersOn(int issue, size_t expected = 0) const {
    std::vector<std::string> out;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // The body runs before the deadline is looked at, so there is at least one reading. With
    // `expected` 0 that first reading is returned at once, even when it is empty. After 10s
    // without enough answers the short list is returned, and the caller's comparison then fails
    // showing what did arrive.
    do {
      // Each pass reads all recorded requests again, so without this an answer would be listed
      // once per pass.
      out.clear();
      for (const auto& r : forge.requestsTo("/api/v1/repos/o/r/issues/" + std::to_string(issue) + "/comments")) {
        if (r.method != "POST") continue;
        // The marker naming the answered comment is not what a person reads.
        std::string body = nlohmann::json::parse(r.body)["body"];
        if (auto marker = body.find("\n\n<!-- tovan:ack "); marker != std::string::npos) body.erase(marker);
        out.push_back(std::move(body));
      }
      if (out.size() >= expected) break;
      std::this_thread::sleep_for(20ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return out;
  }

  void writeState(const std::string& text) {
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the mode is changed. Call this before startDispatcher, since the tests rely on the state
    // being read at start.
    std::ofstream(stateFile) << text;
    ::chmod(stateFile.c_str(), 0600);
  }

  // Returns one JSON object without a comma or brackets; the caller joins several with "," inside
  // "queue":[...]. Building it through the JSON library keeps quotes in an intent from breaking
  // the document.
  static std::string queuedEntry(int issue, const std::string& user, const std::string& intent) {
    nlohmann::json entry = {{"evt", {{"event", "issue_comment"}, {"repo", "o/r"}, {"issue", issue}, {"user", user}}},
                            {"intent", intent}};
    return entry.dump();
  }

  // Keeps the order of arrival and leaves out stops, so a slot that got a dispatch for 42 and then
  // a stop yields {42}.
  static std::vector<int> dispatchedIssues(const SlotListener& slot) {
    std::vector<int> out;
    for (const auto& m : slot.messages()) {
      if (m["event"] == "dispatch") out.push_back(m["issue"]);
    }
    return out;
  }
};

TEST_F(DispatcherQueueTest, AfterARestartEveryFreeSlotTakesQueuedWorkAtOnce) {
  // Four requests for three slots, so exactly one must be left over, and first come, first served
  // makes it 45.
  writeState(R"({"slots":{},"queue":[)" + queuedEntry(42, "alice", "one") + "," + queuedEntry(43, "bob", "two") +
             "," + queuedEntry(44, "alice", "three") + "," + queuedEntry(45, "bob", "four") + "]}");
  SlotListener a("slot-1"), b("slot-2"), c("slot-3");
  auto dispatcher = startDispatcher(runArgs({&a, &b, &c}));
  for (int issue : {42, 43, 44}) {
    EXPECT_TRUE(dispatcher->waitForOutput("dispatcher: queue drain: assigned issue=" + std::to_string(issue)))
        << dispatcher->err();
  }
  // Which slot gets which issue is not fixed, so the issues are pooled before comparing. The size
  // check per slot rules out one slot taking two while another takes none.
  std::multiset<int> handed;
  for (const auto* slot : {&a, &b, &c}) {
    auto issues = dispatchedIssues(*slot);
    EXPECT_EQ(issues.size(), 1u) << slot->name;
    handed.insert(issues.begin(), issues.end());
  }
  EXPECT_EQ(handed, (std::multiset<int>{42, 43, 44}));
  auto queue = nlohmann::json::parse(call("GET", "/queue")->body);
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue[0]["evt"]["issue"], 45);
  // 45 was fourth in the seeded queue; places count what still waits, so it is now first.
  EXPECT_EQ(queue[0]["position"], 1);
  EXPECT_EQ(dispatcher->stop().exitCode, 0);
}

TEST_F(DispatcherQueueTest, FiveRequestsOnTwoSlotsAreToldTheirPlaceAndListedWithIt) {
  SlotListener a("slot-1"), b("slot-2");
  auto dispatcher = startDispatcher(runArgs({&a, &b}));
  // 41 and 42 fill both slots, so 43, 44 and 45 queue at places 1, 2 and 3. The last comment asks
  // again for 44, which must change the waiting entry's intent and neither add a fourth entry nor
  // move it behind 45.
  comment(41, "/claude first");
  comment(42, "/claude second", "bob");
  comment(43, "/claude third");
  comment(44, "/claude fourth", "bob");
  comment(45, "/claude fifth");
  comment(44, "/claude fourth, but better", "bob");

  EXPECT_EQ(answersOn(43, 1), std::vector<std::string>{kQueued + std::string("1 in the queue.")});
  EXPECT_EQ(answersOn(44, 2), (std::vector<std::string>{
                               kQueued + std::string("2 in the queue."),
                               "Your request is already queued — updated the intent to: fourth, but better\n\n"
                               "It is number 2 in the queue."}));
  EXPECT_EQ(answersOn(45, 1), std::vector<std::string>{kQueued + std::string("3 in the queue.")});

  auto queue = nlohmann::json::parse(call("GET", "/queue")->body);
  ASSERT_EQ(queue.size(), 3u);
  std::vector<std::tuple<int, int, std::string>> listed;
  for (const auto& e : queue) listed.emplace_back(e["position"], e["evt"]["issue"], e["requester"]);
  EXPECT_EQ(listed, (std::vector<std::tuple<int, int, std::string>>{{1, 43, "alice"}, {2, 44, "bob"}, {3, 45, "alice"}}));

  RunOptions options;
  RunResult status = runTovan({"dispatcher", "status", "--json", "--dispatcher-url",
                               "http://127.0.0.1:" + std::to_string(port)}, options);
  ASSERT_EQ(status.exitCode, 0) << status.err;
  auto doc = nlohmann::json::parse(status.out);
  ASSERT_EQ(doc["queue"].size(), 3u);
  // The status command gives issue and user directly on each entry, where /queue nests the issue
  // under "evt" and calls the user "requester".
  EXPECT_EQ(doc["queue"][1]["position"], 2);
  EXPECT_EQ(doc["queue"][1]["issue"], 44);
  EXPECT_EQ(doc["queue"][1]["user"], "bob");
  EXPECT_EQ(doc["queue"][1]["intent"], "fourth, but better");
  EXPECT_EQ(dispatcher->stop().exitCode, 0);
}

// slot-1 works on o/r#42 while a request for 42 waits too; 43 and 45 wait.
TEST_F(DispatcherQueueTest, StopAndCancelWithdrawWhatWaitsAndSayWhatHappened) {
  writeState(R"({"slots":{"slot-1":{"status":"busy","assigned_issue":42,"assigned_repo":"o/r",)"
             R"("assigned_at":"2026-01-02T03:04:05Z"}},"queue":[)" +
             queuedEntry(42, "bob", "and then this") + "," + queuedEntry(43, "alice", "x") + "," +
             queuedEntry(45, "alice", "y") + "]}");
  SlotListener a("slot-1");
  auto dispatcher = startDispatcher(runArgs({&a}));

  comment(45, "/claude cancel", "reader");  // may not command: refused, 45 still waits
  // The log line shows the refusal has been decided. answersOn(45) returns at once, so without
  // this wait an empty list could just mean it was read too early.
  EXPECT_TRUE(dispatcher->waitForOutput("dispatcher: ignoring /claude command from user=\"reader\""));
  EXPECT_EQ(answersOn(45), std::vector<std::string>{});
  // The capital C checks that the command word is matched regardless of case.
  comment(43, "/claude Cancel");
  comment(44, "/claude stop");
  // Must come last: stopping 42 frees slot-1, which then takes the next waiting request. With 43
  // already cancelled and 42's own request withdrawn by the stop, that can only be 45; sent
  // earlier, it would hand out 43.
  comment(42, "/claude stop");

  EXPECT_EQ(answersOn(43, 1), std::vector<std::string>{"Cancelled the queued request — it will not be picked up."});
  EXPECT_EQ(answersOn(44, 1), std::vector<std::string>{"Nothing is running or queued for this issue."});
  ASSERT_FALSE(answersOn(42, 1).empty());
  EXPECT_EQ(answersOn(42)[0], "Stopping work on this issue. The queued request was withdrawn too.");

  // The freed slot got its stop and then the one request still waiting: 45.
  EXPECT_TRUE(dispatcher->waitForOutput("dispatcher: queue drain: assigned issue=45")) << dispatcher->err();
  auto msgs = a.messages();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0], nlohmann::json::parse(R"({"event":"stop","issue":42,"repo":"o/r"})"));
  EXPECT_EQ(msgs[1]["issue"], 45);
  EXPECT_EQ(answersOn(45, 1), std::vector<std::string>{"Picked up by **slot-1** — I'll get started on: y"});
  EXPECT_EQ(call("GET", "/queue")->body, "[]\n");
  EXPECT_EQ(dispatcher->stop().exitCode, 0);
}

// The stop arrives while the drain's dispatch to the freed slot is in
// flight: it waits for the hand-over, and the slot that took the request is
// stopped; nothing is reported withdrawn.
TEST_F(DispatcherQueueTest, StopRacingADrainStopsTheSlotThatTookTheRequest) {
  // slot-1 is busy with another issue, so 42 stays queued until the test frees the slot itself.
  writeState(R"({"slots":{"slot-1":{"status":"busy","assigned_issue":7,"assigned_repo":"o/r",)"
             R"("assigned_at":"2026-01-02T03:04:05Z"}},"queue":[)" + queuedEntry(42, "alice", "waits") + "]}");
  SlotListener a("slot-1");
  auto dispatcher = startDispatcher(runArgs({&a}));
  // Set before the slot is freed, so the drain's dispatch is the request that gets held. The slot
  // accepts it with 200 once release() is called.
  a.server.on("POST", "/wakeup", a.server.hang({200, {}, ""}));
  ASSERT_EQ(call("POST", "/slot/free", R"({"slot":"slot-1"})")->status, 200);
  a.server.waitForRequests(2);  // the drain's health check and its dispatch, held
  // Needs its own thread: comment() returns when the dispatcher answers, and that answer may wait
  // for the hand-over, which ends with the release() further down on this thread.
  std::thread stop([&] { comment(42, "/claude stop"); });
  // Once Forgejo was asked to confirm the stop, it soon waits for the
  // hand-over; released earlier or later, the outcome must be the same.
  for (int i = 0; i < 500 && forge.requestsTo("/api/v1/repos/o/r/issues/42/comments").empty(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  std::this_thread::sleep_for(200ms);
  a.server.release();
  stop.join();
  // The drain's pick-up and the stop's answer, in either order; never "Cancelled…".
  auto answers = answersOn(42, 2);
  // Sorting removes the order of the two tasks from the comparison; "Picked up" sorts before
  // "Stopping", which is how the expected list is written.
  std::sort(answers.begin(), answers.end());
  EXPECT_EQ(answers, (std::vector<std::string>{"Picked up by **slot-1** — I'll get started on: waits",
                                               "Stopping work on this issue."}));
  auto msgs = a.messages();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0]["event"], "dispatch");
  EXPECT_EQ(msgs[1], nlohmann::json::parse(R"({"event":"stop","issue":42,"repo":"o/r"})"));
  auto slots = nlohmann::json::parse(call("GET", "/slots")->body);
  EXPECT_EQ(slots["slots"]["slot-1"]["status"], "free");
  EXPECT_EQ(dispatcher->stop().exitCode, 0);
}

TEST_F(DispatcherQueueTest, MaxBusyStopsWorkThatRunsTooLongAndTellsTheRequester) {
  SlotListener a("slot-1");
  auto args = runArgs({&a});
  args.insert(args.end(), {"--max-busy", "2s"});
  auto dispatcher = startDispatcher(args);
  comment(42, "/claude run forever");
  // Has to be read promptly, because the slot is stopped and freed 2s after it was assigned.
  auto slots = nlohmann::json::parse(call("GET", "/slots")->body);
  ASSERT_EQ(slots["slots"]["slot-1"]["status"], "busy");
  auto assigned = tovan::Time::parseRFC3339(slots["slots"]["slot-1"]["assigned_at"].get<std::string>());
  auto stopAt = tovan::Time::parseRFC3339(slots["slots"]["slot-1"]["stop_at"].get<std::string>());
  ASSERT_TRUE(assigned && stopAt);
  // stop_at is the time of assignment plus --max-busy, so the two lie 2 whole seconds apart.
  EXPECT_EQ(stopAt->unixSeconds() - assigned->unixSeconds(), 2);
  RunOptions options;
  RunResult status = runTovan({"dispatcher", "status", "--dispatcher-url", "http://127.0.0.1:" + std::to_string(port)},
                              options);
  // Checks the column heading alone, as the time left in the row depends on when the command runs.
  EXPECT_NE(status.out.find("STOP IN"), std::string::npos) << status.out;

  EXPECT_TRUE(dispatcher->waitForOutput(
      "dispatcher: slot slot-1 busy on issue=42 repo=o/r for longer than --max-busy 2s — stopping"))
      << dispatcher->err();
  EXPECT_TRUE(dispatcher->waitForOutput("dispatcher: slot slot-1 marked free after stop"));
  EXPECT_EQ(answersOn(42, 2), (std::vector<std::string>{
                               "Picked up by **slot-1** — I'll get started on: run forever",
                               "Stopped the work on this issue after 2s: **slot-1** was still busy, and this "
                               "dispatcher stops work that runs longer than that. To ask again, write a new "
                               "`/claude <intent>` comment."}));
  EXPECT_EQ(a.messages().back(), nlohmann::json::parse(R"({"event":"stop","issue":42,"repo":"o/r"})"));
  EXPECT_EQ(nlohmann::json::parse(call("GET", "/slots")->body)["slots"]["slot-1"]["status"], "free");
  EXPECT_EQ(dispatcher->stop().exitCode, 0);
}

TEST_F(DispatcherQueueTest, NegativeMaxBusyIsRefusedAtStart) {
  SlotListener a("slot-1");
  auto args = runArgs({&a});
  args.insert(args.end(), {"--max-busy", "-1m"});
  RunOptions options;
  options.env = environment();
  // Uses runTovan, not startDispatcher, because the process is expected to end by itself with an
  // error.
  RunResult r = runTovan(args, options);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("invalid --max-busy -1m0s: give a length such as 8h, or 0 to never stop work"),
            std::string::npos)
      << r.err;
  // The value is refused before the relay is contacted, so a bad setting leaves nothing registered
  // there.
  EXPECT_TRUE(relay.requests().empty());
}

}  // namespace
}  // namespace tovan::testing::dispatcher_e2e
