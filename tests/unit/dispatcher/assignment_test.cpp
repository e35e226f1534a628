// Assignment of requests: sticky, PR-owner and free slots, the queue, the
// dispatch message, the acknowledgements, and drains.
#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <thread>

#include "fixtures.h"

namespace tovan::dispatcher::test {
namespace {


// Builds the text expected when a slot takes a request as a new assignment, whether from the free
// slots, as PR owner or from a queue drain. A message to a slot already working on the issue is
// answered with "received your follow-up" instead, so comparing against this string also tells the
// two outcomes apart.
std::string pickedUp(const std::string& slot, const std::string& intent) {
  return "Picked up by **" + slot + "** — I'll get started on: " + intent;
}

class AssignmentTest : public ::testing::Test {
 protected:
  AssignmentTest() { forge.acceptComments("o/r", {7, 15, 42, 43, 44, 45}); }

  // Marks `slot` busy with `issue` through a normal assignment.
  void occupy(StandInSlot& slot, Dispatcher& d, int64_t issue) {
    // The dispatcher picks the slot itself; the argument only says which one is expected. Tests
    // that call this while several slots are free rely on the given slot being tried first, and
    // the check below catches it if the issue went elsewhere.
    d.dispatchIssue("work", commentEvent(issue, "/claude work"));
    // A failing ASSERT returns from this helper only, so the calling test carries on with its own
    // checks.
    ASSERT_EQ(slotOf(d, slot.name()).assignedIssue, issue);
  }

  LogCapture log;
  StandInForgejo forge;
};

// The plain path: a single free slot gets one health check and one wakeup, then one comment is
// posted. That comment carries the token configured for the slot, not the default one.
TEST_F(AssignmentTest, FreeSlotPicksUpAndAcknowledgesUnderTheSlotsIdentity) {
  StandInSlot slot("slot-1");
  auto d = NewDispatcher(configFor({slot.config("slot-token-1")}, forge));
  WakeupEvent evt = commentEvent(42, "/claude fix the flaky test");
  Time before = Time::now();
  d->dispatchIssue("fix the flaky test", evt);

  SlotState s = slotOf(*d, "slot-1");
  EXPECT_EQ(s.status, "busy");
  EXPECT_EQ(s.assignedIssue, 42);
  EXPECT_EQ(s.assignedRepo, "o/r");
  // Written as "not earlier than" so that an equal timestamp passes when the clock did not advance
  // between the two readings.
  EXPECT_FALSE(s.assignedAt < before);
  ASSERT_EQ(slot.healthChecks().size(), 1u);
  ASSERT_EQ(slot.wakeups().size(), 1u);
  // Compares the raw body, so key order and spacing count as well as the values. The two literals
  // are joined into one string; a new key in the message has to be added here at its alphabetical
  // place.
  EXPECT_EQ(slot.wakeups()[0].body,
            R"({"dispatcher_url":"http://192.0.2.2:18081","event":"dispatch","forgejo_token":"slot-token-1",)"
            R"("intent":"fix the flaky test","issue":42,"repo":"o/r","title":"Issue 42","user":"alice"})");
  auto comments = forge.comments();
  ASSERT_EQ(comments.size(), 1u);
  EXPECT_EQ(comments[0].repo, "o/r");
  EXPECT_EQ(comments[0].issue, 42);
  EXPECT_EQ(comments[0].body, pickedUp("slot-1", "fix the flaky test"));
  EXPECT_EQ(comments[0].token, "slot-token-1");
  EXPECT_TRUE(log.has("dispatcher: assigned issue=42 repo=o/r to slot=slot-1"));
}

// Without a token of its own, the slot is left out of the signing: the comment falls back to the
// default token, and the message has no "forgejo_token" key at all, not even an empty one.
TEST_F(AssignmentTest, SlotWithoutTokenAcknowledgesUnderTheDefaultIdentity) {
  StandInSlot slot("slot-1");
  auto d = NewDispatcher(configFor({slot.config()}, forge));
  d->dispatchIssue("x", commentEvent(42, "/claude x"));
  ASSERT_EQ(forge.comments().size(), 1u);
  EXPECT_EQ(forge.comments()[0].token, kDefaultToken);
  EXPECT_FALSE(slot.messages()[0].contains("forgejo_token"));
}

// A request for an issue that a slot is already working on goes straight to that slot as a second
// wakeup. The assignment itself is not renewed, which the unchanged assignedAt shows.
TEST_F(AssignmentTest, FollowUpGoesToTheStickySlotWithoutHealthCheck) {
  StandInSlot slot("slot-1");
  StandInSlot other("slot-2");
  auto d = NewDispatcher(configFor({slot.config("t1"), other.config("t2")}, forge));
  d->dispatchIssue("first", commentEvent(42, "/claude first"));
  // Both slots are free for the first request, so the test reads which one took it instead of
  // assuming an order. Later expectations, including the token "t1" or "t2", follow from this
  // name.
  const std::string holder = slotOf(*d, "slot-1").busy() ? "slot-1" : "slot-2";
  StandInSlot& held = holder == "slot-1" ? slot : other;
  const SlotState before = slotOf(*d, holder);
  // Counted before the follow-up, since the first assignment may already have checked the slot's
  // health. An unchanged count afterwards proves that the follow-up added no check.
  const size_t checks = held.healthChecks().size();

  d->dispatchIssue("also do this", commentEvent(42, "/claude also do this"));
  EXPECT_EQ(held.healthChecks().size(), checks);
  ASSERT_EQ(held.wakeups().size(), 2u);
  EXPECT_EQ(held.messages()[1]["intent"], "also do this");
  const SlotState after = slotOf(*d, holder);
  EXPECT_EQ(after.assignedAt, before.assignedAt);
  EXPECT_EQ(after.assignedIssue, 42);
  auto comments = forge.comments();
  ASSERT_EQ(comments.size(), 2u);
  EXPECT_EQ(comments[1].body, "**" + holder + "** received your follow-up: also do this");
  EXPECT_EQ(comments[1].token, holder == "slot-1" ? "t1" : "t2");
  EXPECT_TRUE(log.has("dispatcher: routed follow-up for issue=42 repo=o/r to existing slot=" + holder));
}

// A follow-up whose sticky slot cannot be reached is kept for that slot (not
// dropped): the requester is told it waits, and it is handed over once the
// slot answers again.
TEST_F(AssignmentTest, UnreachableStickySlotKeepsTheRequestForIt) {
  StandInSlot slot("slot-1");
  StandInSlot spare("slot-2");
  auto d = NewDispatcher(configFor({slot.config(), spare.config()}, forge));
  spare.answerHealth(503, "");  // keeps slot-2 out of the first assignment
  d->dispatchIssue("first", commentEvent(42, "/claude first"));
  ASSERT_TRUE(slotOf(*d, "slot-1").busy());
  // slot-2 is healthy and free again before the follow-up arrives. Its empty wakeup list below
  // therefore means the dispatcher chose to wait for slot-1, not that it had nowhere else to go.
  spare.answerHealth(200, R"({"slot":"slot-2"})");
  slot.answerWakeup(500, "down for maintenance");
  // Drops the acknowledgement of the first request, so the comment counts below start from zero.
  forge.server.clear();

  d->dispatchIssue("again", commentEvent(42, "/claude again"));
  EXPECT_TRUE(log.has("dispatcher: sticky slot slot-1 unreachable: slot returned HTTP 500: down for maintenance"));
  EXPECT_TRUE(log.has("dispatcher: kept the request for issue=42 repo=o/r for slot=slot-1 until it can be reached"));
  EXPECT_TRUE(spare.wakeups().empty());
  EXPECT_TRUE(queueOf(*d).empty());
  EXPECT_TRUE(slotOf(*d, "slot-2").free());
  // A held request lives in the ledger, apart from the queue, which stays empty. If it were
  // queued, a drain could hand it to slot-2.
  ASSERT_EQ(d->view()->ledger->held.size(), 1u);
  ASSERT_EQ(forge.comments().size(), 1u);
  EXPECT_EQ(forge.comments()[0].body,
            "**slot-1** cannot be reached right now — your request waits for it and will be handed over when it is "
            "back.");
  // The notice that the request waits is posted under the default token, not one belonging to the
  // slot.
  EXPECT_EQ(forge.comments()[0].token, kDefaultToken);

  d->resumeOwedWork();  // still down: it keeps waiting, nobody is told twice
  EXPECT_EQ(d->view()->ledger->held.size(), 1u);
  EXPECT_EQ(forge.comments().size(), 1u);

  slot.answerWakeup(200, "");
  d->resumeOwedWork();
  EXPECT_TRUE(d->view()->ledger->held.empty());
  auto messages = slot.messages();
  ASSERT_FALSE(messages.empty());
  // Looks at the last message, because how many attempts came before the successful one does not
  // matter here.
  EXPECT_EQ(messages.back()["intent"], "again");
  // The handover must carry a delivery header; its value is not pinned down, only that it is not
  // empty.
  EXPECT_FALSE(slot.wakeups().back().header("X-Tovan-Delivery").empty());
  ASSERT_EQ(forge.comments().size(), 2u);
  EXPECT_EQ(forge.comments()[1].body, "**slot-1** received your follow-up: again");
  EXPECT_TRUE(spare.wakeups().empty());
}

// Past the bound, a request held for a slot that stays unreachable goes to
// any free slot.
TEST_F(AssignmentTest, HeldRequestGoesToAnyFreeSlotAfterTheBound) {
  // slot-1 owns PR 15 but refuses the wakeup, so the request is first held for it. The next
  // resumeOwedWork finds the bound passed and gives issue 15 to slot-2 with its intent unchanged.
  StandInSlot owner("slot-1"), spare("slot-2");
  auto config = configFor({owner.config(), spare.config()}, forge);
  // A bound of zero has passed by the time of the first resume, so the test needs no sleep. It
  // does not stop the request from being held in the first place, as the check on the ledger
  // shows.
  config.heldBound = std::chrono::milliseconds(0);
  auto d = NewDispatcher(std::move(config));
  ServerResponse resp;
  d->HandleSlotOpenedPR(request("POST", R"({"slot":"slot-1","pr":15})"), resp);
  owner.answerWakeup(502, "");
  d->dispatchIssue("x", commentEvent(15, "/claude x"));
  ASSERT_EQ(d->view()->ledger->held.size(), 1u);
  EXPECT_TRUE(spare.wakeups().empty());

  d->resumeOwedWork();
  EXPECT_TRUE(d->view()->ledger->held.empty());
  EXPECT_EQ(slotOf(*d, "slot-2").assignedIssue, 15);
  ASSERT_EQ(spare.messages().size(), 1u);
  EXPECT_EQ(spare.messages()[0]["intent"], "x");
}

// A slot that reported opening a PR is preferred for requests on that PR number. The owner is the
// middle one of three free slots, so picking simply the first or the last free slot would fail
// this test.
TEST_F(AssignmentTest, PullRequestGoesBackToTheSlotThatOpenedIt) {
  StandInSlot a("slot-1"), b("slot-2"), c("slot-3");
  auto d = NewDispatcher(configFor({a.config(), b.config("tb"), c.config()}, forge));
  ServerResponse resp;
  d->HandleSlotOpenedPR(request("POST", R"({"slot":"slot-2","pr":15})"), resp);
  ASSERT_EQ(resp.status, 200);

  d->dispatchIssue("address review", commentEvent(15, "/claude address review"));
  SlotState s = slotOf(*d, "slot-2");
  EXPECT_EQ(s.status, "busy");
  EXPECT_EQ(s.assignedIssue, 15);
  // Taking the request uses up the link: openedPR goes from 15 back to 0 while assignedIssue
  // becomes 15. From then on the slot is found as the one working on the issue.
  EXPECT_EQ(s.openedPR, 0);
  EXPECT_TRUE(a.wakeups().empty());
  EXPECT_TRUE(c.wakeups().empty());
  ASSERT_EQ(forge.comments().size(), 1u);
  // The owner was free, so this counts as a new assignment and gets the pick-up text, although the
  // log calls it a PR follow-up.
  EXPECT_EQ(forge.comments()[0].body, pickedUp("slot-2", "address review"));
  EXPECT_EQ(forge.comments()[0].token, "tb");
  EXPECT_TRUE(log.has("dispatcher: routed PR follow-up for issue=15 repo=o/r to PR-owner slot=slot-2"));
}

// Covers both ways the owner can fail: its health answer names another slot, or its health is fine
// and the wakeup gets HTTP 502. Either way the request is held for the owner and the free spare is
// left alone.
TEST_F(AssignmentTest, FailingPROwnerKeepsTheRequestForIt) {
  for (bool identityFails : {true, false}) {
    StandInSlot owner("slot-1"), spare("slot-2");
    auto d = NewDispatcher(configFor({owner.config(), spare.config()}, forge));
    ServerResponse resp;
    d->HandleSlotOpenedPR(request("POST", R"({"slot":"slot-1","pr":15})"), resp);
    if (identityFails) {
      owner.answerHealth(200, R"({"slot":"elsewhere"})");
    } else {
      owner.answerWakeup(502, "");
    }
    forge.server.clear();
    log.clear();
    d->dispatchIssue("x", commentEvent(15, "/claude x"));
    EXPECT_TRUE(log.has(identityFails ? "dispatcher: PR-owner slot slot-1 identity check failed: identity mismatch"
                                      : "dispatcher: PR-owner slot slot-1 unreachable: slot returned HTTP 502: "))
        << log.all();
    EXPECT_TRUE(spare.wakeups().empty());
    EXPECT_TRUE(queueOf(*d).empty());
    ASSERT_EQ(forge.comments().size(), 1u);
    EXPECT_NE(forge.comments()[0].body.find("**slot-1** cannot be reached right now"), std::string::npos);
    // A failed attempt leaves the slot as it was: still free and still linked to PR 15. The link
    // is cleared only when the retry below succeeds.
    EXPECT_EQ(slotOf(*d, "slot-1").openedPR, 15);
    EXPECT_TRUE(slotOf(*d, "slot-1").free());

    // Back: the owner takes it as it would have.
    owner.answerHealth(200, R"({"slot":"slot-1"})");
    // Both answers are restored in each pass, whichever one was broken, so the recovery steps are
    // the same for the two cases.
    owner.answerWakeup(200, "");
    d->resumeOwedWork();
    EXPECT_EQ(slotOf(*d, "slot-1").assignedIssue, 15);
    EXPECT_EQ(slotOf(*d, "slot-1").openedPR, 0);
    EXPECT_TRUE(spare.wakeups().empty());
    EXPECT_EQ(forge.comments().back().body, pickedUp("slot-1", "x"));
  }
}

// Ownership counts only while the owner is free. Here slot-1 is working on issue 7, so the request
// for PR 15 is neither sent to it nor held for it, but goes to slot-2 like any new request.
TEST_F(AssignmentTest, BusyPROwnerMakesTheRequestANewOne) {
  StandInSlot owner("slot-1"), spare("slot-2");
  auto d = NewDispatcher(configFor({owner.config(), spare.config()}, forge));
  // Steers issue 7 to slot-1 by making slot-2 fail its health check; the answer is restored before
  // the PR request is sent.
  spare.answerHealth(503, "");
  d->dispatchIssue("other work", commentEvent(7, "/claude other work"));
  ASSERT_TRUE(slotOf(*d, "slot-1").busy());
  ServerResponse resp;
  d->HandleSlotOpenedPR(request("POST", R"({"slot":"slot-1","pr":15})"), resp);
  spare.answerHealth(200, R"({"slot":"slot-2"})");

  d->dispatchIssue("review", commentEvent(15, "/claude review"));
  EXPECT_EQ(slotOf(*d, "slot-2").assignedIssue, 15);
  EXPECT_EQ(slotOf(*d, "slot-1").assignedIssue, 7);
  // slot-1 did not take the request, so its link to PR 15 stays, next to its own assignment to
  // issue 7.
  EXPECT_EQ(slotOf(*d, "slot-1").openedPR, 15);
  EXPECT_TRUE(log.has("dispatcher: assigned issue=15 repo=o/r to slot=slot-2"));
}

// Four slots fail in three ways: two answer with a foreign name, one passes its check but refuses
// the wakeup, one cannot be reached. The dispatcher works through them all before it queues the
// request.
TEST_F(AssignmentTest, SlotsThatFailAreSkippedAndTheRequestQueued) {
  StandInSlot wrongA("slot-1"), wrongB("slot-2"), refuses("slot-3");
  wrongA.answerHealth(200, R"({"slot":"tovan-slot-8"})");
  wrongB.answerHealth(200, R"({"slot":"tovan-slot-9"})");
  refuses.answerWakeup(400, "\n");
  auto d = NewDispatcher(configFor({wrongA.config(), wrongB.config(), refuses.config(), downSlot("slot-4")}, forge));

  d->dispatchIssue("fix", commentEvent(42, "/claude fix"));
  EXPECT_EQ(log.count("identity check failed: identity mismatch"), 2);
  EXPECT_TRUE(log.has("dispatcher: slot slot-3 unreachable: slot returned HTTP 400: "));
  EXPECT_TRUE(log.has("dispatcher: slot slot-4 identity check failed: healthz unreachable: "));
  // A slot that fails its identity check must get no wakeup, since the message carries the request
  // and possibly a token meant for the named slot.
  EXPECT_TRUE(wrongA.wakeups().empty());
  auto queue = queueOf(*d);
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue[0].intent, "fix");
  EXPECT_TRUE(log.has("dispatcher: queued issue=42 repo=o/r (queue len=1)"));
  // No failed attempt may leave a slot marked busy; it would then be passed over although it has
  // no work.
  for (const auto& [name, s] : d->view()->slots) EXPECT_TRUE(s.free()) << name;
  ASSERT_EQ(forge.comments().size(), 1u);
  EXPECT_EQ(forge.comments()[0].body,
            "All slots are currently busy — your request has been queued and will be picked up when one "
            "becomes available. It is number 1 in the queue.");
  EXPECT_EQ(forge.comments()[0].token, kDefaultToken);
}

// The queue holds one entry per issue. With 42 and 43 waiting, a new request for 42 overwrites the
// first entry and stays number 1 instead of moving behind 43.
TEST_F(AssignmentTest, SecondRequestForAQueuedIssueReplacesItInPlace) {
  auto d = NewDispatcher(configFor({downSlot("slot-1", "t1")}, forge));
  d->dispatchIssue("first", commentEvent(42, "/claude first"));
  d->dispatchIssue("other", commentEvent(43, "/claude other"));
  WakeupEvent newer = commentEvent(42, "/claude better", "o/r", "bob");
  d->dispatchIssue("better", newer);

  auto queue = queueOf(*d);
  ASSERT_EQ(queue.size(), 2u);
  EXPECT_EQ(queue[0].intent, "better");
  // The whole event is replaced, not just the intent, so the entry now names bob as the user.
  EXPECT_EQ(queue[0].evt, newer);
  EXPECT_EQ(queue[1].intent, "other");
  EXPECT_TRUE(log.has("dispatcher: updated queued intent for issue=42 repo=o/r"));
  auto comments = forge.comments();
  ASSERT_EQ(comments.size(), 3u);
  EXPECT_EQ(comments[2].body, "Your request is already queued — updated the intent to: better\n\nIt is number 1 in the queue.");
  EXPECT_EQ(comments[2].token, kDefaultToken);
  EXPECT_EQ(comments[2].issue, 42);
}

// A newer request can reach a free slot while an older one for the same issue is still queued. The
// older entry must then go, and the unrelated one for 43 must stay.
TEST_F(AssignmentTest, RequestHandedToAFreeSlotSupersedesItsQueuedPredecessor) {
  StandInSlot busy("slot-1"), later("slot-2");
  auto d = NewDispatcher(configFor({busy.config(), later.config()}, forge));
  later.answerHealth(503, "");
  occupy(busy, *d, 7);
  d->dispatchIssue("old", commentEvent(42, "/claude old"));
  d->dispatchIssue("other", commentEvent(43, "/claude other"));
  ASSERT_EQ(queueOf(*d).size(), 2u);

  later.answerHealth(200, R"({"slot":"slot-2"})");  // free again, no drain has run yet
  // Issue 42 already has a queue entry, yet the dispatcher tries the free slot first instead of
  // only updating that entry.
  d->dispatchIssue("new", commentEvent(42, "/claude new"));
  EXPECT_EQ(slotOf(*d, "slot-2").assignedIssue, 42);
  auto queue = queueOf(*d);
  ASSERT_EQ(queue.size(), 1u);  // a drain can no longer give issue 42 to a second slot
  EXPECT_EQ(queue[0].evt.issue, 43);
  EXPECT_TRUE(log.has("dispatcher: removed the queued request for issue=42 repo=o/r: superseded by the request "
                      "handed to slot=slot-2"));
}

// The comment is only a courtesy to the requester: when posting it fails, the failure is logged
// and the slot stays busy with the request.
TEST_F(AssignmentTest, FailedAcknowledgementLeavesTheAssignment) {
  StandInSlot slot("slot-1");
  auto d = NewDispatcher(configFor({slot.config()}, forge));
  d->dispatchIssue("x", commentEvent(99, "/claude x"));  // no comment route for 99: 404
  EXPECT_TRUE(slotOf(*d, "slot-1").busy());
  EXPECT_TRUE(log.has("dispatcher: post ack comment failed: Forgejo returned HTTP 404: 404 page not found"));
}

// Forgejo refuses every acknowledgement: each outcome logs its own failure
// line and stands as it would with the comment posted.
TEST_F(AssignmentTest, RefusedAcknowledgementsAreLoggedAndTheOutcomesStand) {
  forge.acceptComments("o/r", {60, 61, 70}, 500);
  StandInSlot a("slot-1"), b("slot-2");
  auto d = NewDispatcher(configFor({a.config("ta"), b.config()}, forge));
  b.answerHealth(503, "");  // out of the first assignments
  ServerResponse resp;
  d->HandleSlotOpenedPR(request("POST", R"({"slot":"slot-2","pr":70})"), resp);
  ASSERT_EQ(resp.status, 200);

  // The steps build on each other and must run in this order. Issue 60 occupies slot-1, so 61 has
  // to queue; its update needs that entry; slot-2 then takes PR 70; freeing slot-1 at the end lets
  // the drain hand over 61.
  struct Step {
    std::string what;
    std::function<void()> act;
    std::string failureLog;
    std::function<bool()> stands;
  } steps[] = {
      {"free slot", [&] { d->dispatchIssue("one", commentEvent(60, "/claude one")); },
       "post ack comment failed", [&] { return slotOf(*d, "slot-1").assignedIssue == 60; }},
      {"follow-up", [&] { d->dispatchIssue("more", commentEvent(60, "/claude more")); },
       "post follow-up ack comment failed", [&] { return a.wakeups().size() == 2; }},
      {"queued", [&] { d->dispatchIssue("wait", commentEvent(61, "/claude wait")); },
       "post queued-ack comment failed",
       [&] { return queueOf(*d).size() == 1 && queueOf(*d)[0].intent == "wait"; }},
      {"updated", [&] { d->dispatchIssue("wait longer", commentEvent(61, "/claude wait longer")); },
       "post queue-update-ack comment failed",
       [&] { return queueOf(*d).size() == 1 && queueOf(*d)[0].intent == "wait longer"; }},
      {"PR owner",
       [&] {
         // slot-2 may answer only from this step on. Had it been healthy earlier, it could have
         // taken issue 61, and the two queue steps would have nothing to test.
         b.answerHealth(200, R"({"slot":"slot-2"})");
         d->dispatchIssue("review", commentEvent(70, "/claude review"));
       },
       "post PR-owner ack comment failed", [&] { return slotOf(*d, "slot-2").assignedIssue == 70; }},
      {"drain",
       [&] {
         ServerResponse freed;
         d->HandleSlotFree(request("POST", R"({"slot":"slot-1"})"), freed);
         // The drain that follows a freed slot runs in the background, so its outcome and log line
         // can be read only after this wait.
         d->waitForBackgroundTasks();
       },
       "post queue-drain ack failed",
       [&] { return slotOf(*d, "slot-1").assignedIssue == 61 && queueOf(*d).empty(); }},
  };
  for (const auto& step : steps) {
    // Clearing the log for each step makes the count of 1 below mean that this very step logged
    // its own failure line once.
    log.clear();
    step.act();
    EXPECT_EQ(log.count("dispatcher: " + step.failureLog + ": Forgejo returned HTTP 500: refused"), 1)
        << step.what << "\n" << log.all();
    EXPECT_TRUE(step.stands()) << step.what;
  }
}

// The report of an opened PR carries a slot and a number but no repository, so the owner lookup
// goes by number alone. A request for 15 in x/y therefore reaches slot-2, and the assignment takes
// its repository from the event.
TEST_F(AssignmentTest, PROwnerIsFoundByNumberWhateverTheRepository) {
  forge.acceptComments("x/y", {15});
  StandInSlot a("slot-1"), b("slot-2");
  auto d = NewDispatcher(configFor({a.config(), b.config()}, forge));
  ServerResponse resp;
  d->HandleSlotOpenedPR(request("POST", R"({"slot":"slot-2","pr":15})"), resp);
  d->dispatchIssue("look", commentEvent(15, "/claude look", "x/y"));
  SlotState s = slotOf(*d, "slot-2");
  EXPECT_EQ(s.assignedRepo, "x/y");
  EXPECT_EQ(s.openedPR, 0);
  EXPECT_TRUE(a.wakeups().empty());
  EXPECT_TRUE(log.has("dispatcher: routed PR follow-up for issue=15 repo=x/y to PR-owner slot=slot-2"));
}

// Matrix events come with issue 0 and an empty repository, so there is no issue to comment on. The
// room ID and the bot token travel in the message to the slot instead.
TEST_F(AssignmentTest, MatrixRequestsCarryTheRoomAndPostNoComment) {
  StandInSlot slot("slot-1");
  DispatcherConfig config = configFor({slot.config("t1")}, forge);
  config.matrixBotToken = "bot-token";
  auto d = NewDispatcher(config);

  d->dispatchIssue("deploy", matrixEvent("deploy"));
  ASSERT_EQ(slot.wakeups().size(), 1u);
  EXPECT_EQ(slot.wakeups()[0].body,
            R"({"dispatcher_url":"http://192.0.2.2:18081","event":"dispatch","forgejo_token":"t1",)"
            R"("intent":"deploy","issue":0,"matrix_bot_token":"bot-token","matrix_room_id":"!room:example.org",)"
            R"("matrix_source":true,"repo":"","title":"Matrix message from @bob:example.org",)"
            R"("user":"@bob:example.org"})");
  EXPECT_TRUE(log.has("dispatcher: assigned issue=0 repo= to slot=slot-1"));

  // While that slot is busy every Matrix request is its follow-up.
  d->dispatchIssue("and test", matrixEvent("and test", "!other:example.org"));
  ASSERT_EQ(slot.wakeups().size(), 2u);
  // The second request comes from another room, and the slot must be told that room, not the one
  // of its first request.
  EXPECT_EQ(slot.messages()[1]["matrix_room_id"], "!other:example.org");
  EXPECT_TRUE(forge.comments().empty());
}

// Matrix requests share issue 0 and the empty repository, so they count as the same issue in the
// queue: the second replaces the first, and no comment is posted for either.
TEST_F(AssignmentTest, NewerMatrixRequestReplacesTheQueuedOne) {
  auto d = NewDispatcher(configFor({downSlot("slot-1")}, forge));
  d->dispatchIssue("one", matrixEvent("one"));
  d->dispatchIssue("two", matrixEvent("two"));
  auto queue = queueOf(*d);
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue[0].intent, "two");
  EXPECT_TRUE(forge.comments().empty());
}

// Calls dispatchMsg directly to pin the exact text. Optional keys are left out when there is no
// value, instead of being sent empty.
TEST_F(AssignmentTest, DispatchMessageLeavesOutAbsentKeys) {
  StandInSlot slot("slot-1");
  DispatcherConfig config = configFor({slot.config()}, forge);
  config.matrixBotToken = "";
  auto d = NewDispatcher(config);
  // Room ID without a bot token: room keys but no "matrix_bot_token".
  EXPECT_EQ(d->dispatchMsg("i", "slot-1", matrixEvent("i")),
            R"({"dispatcher_url":"http://192.0.2.2:18081","event":"dispatch","intent":"i","issue":0,)"
            R"("matrix_room_id":"!room:example.org","matrix_source":true,"repo":"",)"
            R"("title":"Matrix message from @bob:example.org","user":"@bob:example.org"})");
  // The event's comment, branch, status and source flag are not forwarded.
  WakeupEvent evt = commentEvent(3, "/claude a<b");
  evt.branch = "main";
  evt.status = "success";
  evt.matrixSource = true;
  EXPECT_EQ(d->dispatchMsg("a<b", "slot-1", evt),
            R"({"dispatcher_url":"http://192.0.2.2:18081","event":"dispatch","intent":"a\u003cb","issue":3,)"
            R"("repo":"o/r","title":"Issue 3","user":"alice"})");
}

// --- drains ---

TEST_F(AssignmentTest, EachFreeingHandsOverOneRequestOldestFirst) {
  // With 7 and 15 occupying both slots, 42, 43 and 44 queue in that order. Freeing slot-1 hands
  // over 42, freeing slot-2 hands over 43, and 44 is left because no slot is free for it.
  StandInSlot a("slot-1"), b("slot-2");
  auto d = NewDispatcher(configFor({a.config(), b.config()}, forge));
  occupy(a, *d, 7);
  occupy(b, *d, 15);
  for (int64_t issue : {42, 43, 44}) d->dispatchIssue("q" + std::to_string(issue), commentEvent(issue, "/claude"));
  ASSERT_EQ(queueOf(*d).size(), 3u);
  forge.server.clear();

  ServerResponse resp;
  d->HandleSlotFree(request("POST", R"({"slot":"slot-1"})"), resp);
  // HandleSlotFree returns before the drain is done, so the slot and the queue must not be read
  // until the background work has ended.
  d->waitForBackgroundTasks();
  EXPECT_EQ(slotOf(*d, "slot-1").assignedIssue, 42);
  EXPECT_EQ(queueOf(*d).size(), 2u);
  EXPECT_TRUE(log.has("dispatcher: queue drain: assigned issue=42 repo=o/r to slot=slot-1"));

  d->HandleSlotFree(request("POST", R"({"slot":"slot-2"})"), resp);
  d->waitForBackgroundTasks();
  EXPECT_EQ(slotOf(*d, "slot-2").assignedIssue, 43);
  auto queue = queueOf(*d);
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue[0].evt.issue, 44);
  auto comments = forge.comments();
  ASSERT_EQ(comments.size(), 2u);
  EXPECT_EQ(comments[0].body, pickedUp("slot-1", "q42"));
  EXPECT_EQ(comments[1].body, pickedUp("slot-2", "q43"));
  EXPECT_EQ(a.messages().back()["intent"], "q42");
}

// A drain may remove the head only once a slot has accepted it. Two attempts fail here, first at
// the identity check and then at the wakeup, and the queue must compare equal to its earlier copy
// after both.
TEST_F(AssignmentTest, FailedDrainLeavesTheQueueExactlyAsItWas) {
  StandInSlot slot("slot-1");
  auto d = NewDispatcher(configFor({slot.config()}, forge));
  occupy(slot, *d, 7);
  d->dispatchIssue("a", commentEvent(42, "/claude a"));
  d->dispatchIssue("b", commentEvent(43, "/claude b"));
  const auto before = queueOf(*d);

  slot.answerHealth(200, R"({"slot":"someone-else"})");
  ServerResponse resp;
  d->HandleSlotFree(request("POST", R"({"slot":"slot-1"})"), resp);
  d->waitForBackgroundTasks();
  EXPECT_EQ(queueOf(*d), before);
  EXPECT_TRUE(slotOf(*d, "slot-1").free());
  EXPECT_TRUE(log.has("dispatcher: queue drain: slot slot-1 identity check failed: identity mismatch"));

  slot.answerHealth(200, R"({"slot":"slot-1"})");
  slot.answerWakeup(500, "no");
  // The slot is already free, so the drain is triggered directly. This call does its work before
  // returning and needs no wait.
  d->tryDrainQueue();
  EXPECT_EQ(queueOf(*d), before);
  EXPECT_TRUE(log.has("dispatcher: queue drain: slot slot-1 unreachable: slot returned HTTP 500: no"));

  slot.answerWakeup(200, "");  // the next trigger hands the same head over
  d->tryDrainQueue();
  EXPECT_EQ(slotOf(*d, "slot-1").assignedIssue, 42);
}

TEST_F(AssignmentTest, DrainOfAMatrixRequestPostsNoComment) {
  StandInSlot slot("slot-1");
  auto d = NewDispatcher(configFor({slot.config()}, forge));
  occupy(slot, *d, 7);
  d->dispatchIssue("chat", matrixEvent("chat"));
  // Removes the comment posted for issue 7, so that the empty list at the end speaks for the
  // Matrix drain alone.
  forge.server.clear();
  ServerResponse resp;
  d->HandleSlotFree(request("POST", R"({"slot":"slot-1"})"), resp);
  d->waitForBackgroundTasks();
  EXPECT_TRUE(slotOf(*d, "slot-1").busy());
  EXPECT_EQ(slot.messages().back()["matrix_room_id"], "!room:example.org");
  EXPECT_TRUE(forge.comments().empty());
}

// Health checks serve as the measure of "nothing": a drain with an empty queue, or with no free
// slot, must not contact any slot.
TEST_F(AssignmentTest, DrainWithoutQueueOrFreeSlotDoesNothing) {
  StandInSlot slot("slot-1");
  auto d = NewDispatcher(configFor({slot.config()}, forge));
  d->tryDrainQueue();  // empty queue
  EXPECT_TRUE(slot.healthChecks().empty());
  occupy(slot, *d, 7);
  d->dispatchIssue("q", commentEvent(42, "/claude q"));
  const size_t checks = slot.healthChecks().size();
  d->tryDrainQueue();  // no free slot
  EXPECT_EQ(slot.healthChecks().size(), checks);
  EXPECT_EQ(queueOf(*d).size(), 1u);
}

// After a restart every free slot takes queued work at once, oldest first;
// a slot that fails its check is skipped and the next free one takes the
// request in its place.
TEST_F(AssignmentTest, StartUpDrainAfterRestartFillsEveryFreeSlot) {
  tovan::testing::TempDir dir;
  // Both dispatchers use this file. The first one, whose slots are all down, queues four requests
  // and is destroyed at the end of the block; the second one reads them back.
  const std::string stateFile = dir.file("state.json");
  {
    auto d = NewDispatcher(configFor({downSlot("slot-1"), downSlot("slot-2"), downSlot("slot-3"), downSlot("slot-4")},
                                     forge, stateFile));
    for (int64_t issue : {42, 43, 44, 45}) d->dispatchIssue("q", commentEvent(issue, "/claude q"));
  }
  StandInSlot a("slot-1"), b("slot-2"), c("slot-3"), wrong("slot-4");
  wrong.answerHealth(200, R"({"slot":"tovan-slot-9"})");
  auto d = NewDispatcher(configFor({a.config(), b.config(), c.config(), wrong.config()}, forge, stateFile));
  // Must come before startDrain, which hands out what is in the queue; this dispatcher gets its
  // queue from the file.
  d->load();
  d->startDrain();  // one trigger
  d->waitForBackgroundTasks();
  // Collected as a set because the test fixes which issues are being worked on, not which slot got
  // which one.
  std::set<int64_t> working;
  for (const auto& [name, s] : d->view()->slots) {
    if (s.busy()) working.insert(s.assignedIssue);
  }
  EXPECT_EQ(working, (std::set<int64_t>{42, 43, 44}));
  EXPECT_TRUE(slotOf(*d, "slot-4").free());
  EXPECT_TRUE(wrong.wakeups().empty());
  // One failed check in total: the drain tries slot-4 once and does not come back to it for the
  // requests that follow. With three working slots for four requests, 45 remains.
  EXPECT_EQ(log.count("dispatcher: queue drain: slot slot-4 identity check failed"), 1);
  auto queue = queueOf(*d);
  ASSERT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue[0].evt.issue, 45);
}

// Three requests queued on two busy slots get places 1 to 3; an update keeps
// its place and says so; the place counts from the head as the queue moves.
TEST_F(AssignmentTest, QueuedAnswersGiveThePlaceInTheQueue) {
  StandInSlot a("slot-1"), b("slot-2");
  auto d = NewDispatcher(configFor({a.config(), b.config()}, forge));
  occupy(a, *d, 7);
  occupy(b, *d, 15);
  forge.server.clear();
  for (int64_t issue : {42, 43, 44}) d->dispatchIssue("q", commentEvent(issue, "/claude q"));
  d->dispatchIssue("sharper", commentEvent(43, "/claude sharper"));
  ServerResponse resp;
  d->HandleSlotFree(request("POST", R"({"slot":"slot-1"})"), resp);  // 42 leaves the queue
  // Without this wait, 42 might still be in the queue when 45 arrives, which would then be told
  // number 4 instead of 3, and the order of the comments would vary.
  d->waitForBackgroundTasks();
  d->dispatchIssue("more", commentEvent(45, "/claude more"));
  d->dispatchIssue("sharper still", commentEvent(44, "/claude sharper still"));

  const std::string queued =
      "All slots are currently busy — your request has been queued and will be picked up when one becomes "
      "available. It is number ";
  // In posting order, with the drain's pick-up comment in the middle. After 42 has left, the queue
  // is 43, 44; so 45 becomes number 3, and 44, first told 3, is now told 2.
  std::vector<std::pair<int64_t, std::string>> expected = {
      {42, queued + "1 in the queue."},
      {43, queued + "2 in the queue."},
      {44, queued + "3 in the queue."},
      {43, "Your request is already queued — updated the intent to: sharper\n\nIt is number 2 in the queue."},
      {42, pickedUp("slot-1", "q")},
      {45, queued + "3 in the queue."},
      {44, "Your request is already queued — updated the intent to: sharper still\n\nIt is number 2 in the queue."},
  };
  auto comments = forge.comments();
  ASSERT_EQ(comments.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(comments[i].issue, expected[i].first) << i;
    EXPECT_EQ(comments[i].body, expected[i].second) << i;
  }
}

// Once shutting down, nothing waits for more slots: the request in flight
// finishes its current slot call and is queued, later requests and drains
// call no slot at all, and everything queued is on disk for the restart. A
// follow-up still reaches the slot working on its issue.
TEST_F(AssignmentTest, ShutdownQueuesRequestsInsteadOfTryingMoreSlots) {
  tovan::testing::TempDir dir;
  const std::string stateFile = dir.file("state.json");
  StandInSlot sticky("slot-0"), hanging("slot-1"), idleA("slot-2"), idleB("slot-3");
  auto d = NewDispatcher(
      configFor({sticky.config(), hanging.config(), idleA.config(), idleB.config()}, forge, stateFile));
  occupy(sticky, *d, 7);
  // slot-1 now holds back its health answer, which keeps the next request inside a slot call for
  // as long as the test needs.
  hanging.hangHealth();

  // Runs on its own thread because dispatchIssue blocks until slot-1 answers, and shutdown has to
  // begin in the meantime.
  std::thread inFlight([&] { d->dispatchIssue("first", commentEvent(42, "/claude first")); });
  // Waits until the health request has reached slot-1. Starting the shutdown earlier could stop
  // the request before it calls any slot, and the case of a call in flight would go untested.
  hanging.server.waitForRequests(1);
  d->beginShutdown();
  hanging.server.release();
  // Joining here makes sure 42 is queued before 43 is sent, which the queue lengths 1 and 2 in the
  // log and the order after the restart depend on.
  inFlight.join();

  d->dispatchIssue("second", commentEvent(43, "/claude second"));
  d->tryDrainQueue();
  d->dispatchIssue("more", commentEvent(7, "/claude more"));

  // Looks at every request the idle slots received, so a health check would fail this as much as a
  // wakeup.
  EXPECT_TRUE(idleA.server.requests().empty());
  EXPECT_TRUE(idleB.server.requests().empty());
  ASSERT_EQ(sticky.wakeups().size(), 2u);
  EXPECT_EQ(sticky.messages()[1]["intent"], "more");
  EXPECT_TRUE(log.has("dispatcher: queued issue=42 repo=o/r (queue len=1)"));
  EXPECT_TRUE(log.has("dispatcher: queued issue=43 repo=o/r (queue len=2)"));

  // Reads the state file while the first dispatcher still exists, so the queue must have been
  // written during the shutdown itself, not when that object is destroyed.
  auto restarted = NewDispatcher(configFor({downSlot("slot-0"), downSlot("slot-1")}, forge, stateFile));
  restarted->load();
  auto queue = queueOf(*restarted);
  ASSERT_EQ(queue.size(), 2u);
  EXPECT_EQ(queue[0].intent, "first");
  EXPECT_EQ(queue[1].intent, "second");
}

}  // namespace
}  // namespace tovan::dispatcher::test
