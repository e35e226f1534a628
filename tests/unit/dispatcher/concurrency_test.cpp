// Concurrent requests, reports, stops and drains on one Dispatcher. Meant to
// run under ThreadSanitizer as well (gtest filter "ConcurrencyTest.*").
//
// Invariants checked afterwards: no slot was handed two requests at once;
// each busy slot holds exactly one request and no two hold the same one;
// queue keys are unique and none is also being worked on; every request is
// in a slot or in the queue; the state file equals memory.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <set>
#include <thread>

#include "core/file.h"
#include "core/metrics.h"
#include "dispatcher/dispatcher_metrics.h"
#include "dispatcher/state_file.h"
#include "fixtures.h"
#include "support/forge_comments.h"

namespace tovan::dispatcher::test {
namespace {

using Key = std::pair<std::string, int64_t>;

std::string freeBody(const std::string& slot) { return R"({"slot":")" + slot + R"("})"; }

// The keys of the dispatch messages a slot received since its records were cleared.
std::vector<Key> dispatchedKeys(const StandInSlot& slot) {
  std::vector<Key> keys;
  for (const auto& msg : slot.messages()) {
    if (msg.at("event") == "dispatch") keys.emplace_back(msg.at("repo"), msg.at("issue"));
  }
  return keys;
}

void runAll(std::vector<std::function<void()>> work) {
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (auto& w : work) {
    threads.emplace_back([&go, w = std::move(w)] {
      while (!go.load()) std::this_thread::yield();
      w();
    });
  }
  go = true;
  for (auto& t : threads) t.join();
}

void expectStateFileEqualsMemory(const Dispatcher& d) {
  auto bytes = readFile(d.stateFile());
  ASSERT_TRUE(bytes) << bytes.error().message();
  auto saved = decodeState(*bytes);
  ASSERT_TRUE(saved) << saved.error().message();
  auto view = d.view();
  ASSERT_EQ(saved->slots.size(), view->slots.size());
  for (const auto& [name, s] : view->slots) {
    const PersistedSlot& p = saved->slots.at(name);
    EXPECT_EQ(p.status, s.status) << name;
    EXPECT_EQ(p.assignedIssue, s.assignedIssue) << name;
    EXPECT_EQ(p.assignedRepo, s.assignedRepo) << name;
    EXPECT_EQ(p.assignedAt, s.assignedAt) << name;
    EXPECT_EQ(p.openedPR, s.openedPR) << name;
  }
  ASSERT_EQ(saved->queue.size(), view->queue.size());
  for (size_t i = 0; i < view->queue.size(); ++i) EXPECT_EQ(*saved->queue[i], *view->queue[i]) << i;
}

class ConcurrencyTest : public ::testing::Test {
 protected:
  ConcurrencyTest() {
    for (int i = 1; i <= 4; ++i) slots.push_back(std::make_unique<StandInSlot>("slot-" + std::to_string(i)));
  }
  std::vector<SlotConfig> configs() {
    std::vector<SlotConfig> out;
    for (auto& s : slots) out.push_back(s->config());
    return out;
  }

  LogCapture log;  // keeps the output quiet; comments fail (no routes) and are only logged
  StandInForgejo forge;
  tovan::testing::TempDir dir;
  std::vector<std::unique_ptr<StandInSlot>> slots;

  // The answer to the stop on `issue` of o/r (the other comments there are
  // acknowledgements of the request, which a drain may post after it).
  std::string stopAnswerOn(int64_t issue) const {
    std::string last;
    for (const auto& c : forge.comments()) {
      if (c.issue != issue || c.body.starts_with("Picked up by") || c.body.starts_with("All slots")) continue;
      last = c.body;
    }
    return last;
  }
};

// Freed slots are raced by their drains, by other drains and by new
// requests: each slot must still receive exactly one new request.
TEST_F(ConcurrencyTest, DrainsAndRequestsNeverHandTwoRequestsToOneSlot) {
  for (int round = 0; round < 5; ++round) {
    MetricRegistry registry;
    auto metrics = std::make_shared<DispatcherMetrics>(registry);
    auto config = configFor(configs(), forge, dir.file("state.json"));
    config.metrics = metrics;
    auto d = NewDispatcher(std::move(config));
    metrics->readAtScrape([&d] { return d->view(); });
    std::set<Key> expected;
    for (int64_t issue = 1; issue <= 4; ++issue) d->dispatchIssue("busy", commentEvent(issue, "/claude"));
    for (int64_t issue = 100; issue < 106; ++issue) {
      d->dispatchIssue("queued", commentEvent(issue, "/claude"));
      expected.insert({"o/r", issue});
    }
    ASSERT_EQ(queueOf(*d).size(), 6u);
    for (auto& s : slots) s->server.clear();

    std::vector<std::function<void()>> work;
    for (auto& s : slots) {
      work.push_back([&d, name = s->name()] {
        ServerResponse resp;
        d->HandleSlotFree(request("POST", freeBody(name)), resp);
      });
      work.push_back([&d] { d->tryDrainQueue(); });  // extra drains race the triggered ones
    }
    for (int64_t issue = 200; issue < 206; ++issue) {
      expected.insert({"o/r", issue});
      work.push_back([&d, issue] { d->dispatchIssue("new", commentEvent(issue, "/claude")); });
    }
    work.push_back([&registry] {  // a scrape in the middle of it all
      for (int i = 0; i < 20; ++i) (void)registry.render();
    });
    runAll(std::move(work));
    d->waitForBackgroundTasks();
    // Every request was either handed to a slot or queued; each of the four
    // freed slots took one, from the queue or new.
    const double pickedUp = metrics->dispatches.value({"picked_up"});
    EXPECT_EQ(pickedUp + metrics->dispatches.value({"queued"}), 16);
    EXPECT_EQ(pickedUp + metrics->handedOver.value(), 8);
    EXPECT_EQ(metrics->dispatches.value({"dropped"}), 0);
    const std::string text = registry.render();
    EXPECT_NE(text.find("tovan_dispatcher_queue_length " + std::to_string(queueOf(*d).size()) + "\n"),
              std::string::npos) << text;
    EXPECT_NE(text.find("tovan_dispatcher_slots{status=\"busy\"} 4\n"), std::string::npos) << text;

    std::set<Key> seen;
    for (auto& s : slots) {
      auto keys = dispatchedKeys(*s);
      ASSERT_LE(keys.size(), 1u) << s->name() << " was handed " << keys.size() << " requests in round " << round;
      SlotState state = slotOf(*d, s->name());
      if (keys.empty()) {
        EXPECT_TRUE(state.free()) << s->name();
        continue;
      }
      EXPECT_TRUE(state.busy());
      EXPECT_EQ(Key(state.assignedRepo, state.assignedIssue), keys[0]);
      EXPECT_TRUE(seen.insert(keys[0]).second) << "request handed to two slots";
    }
    EXPECT_EQ(seen.size(), slots.size());  // 12 requests for 4 freed slots: all busy again
    for (const auto& w : queueOf(*d)) EXPECT_TRUE(seen.insert({w.evt.repo, w.evt.issue}).second);
    EXPECT_EQ(seen, expected);  // nothing lost, nothing twice
    expectStateFileEqualsMemory(*d);
  }
}

// Mixed churn on a few issues, so that follow-ups, queue updates, stops of
// queued and of working issues, and frees of free slots all happen.
TEST_F(ConcurrencyTest, ChurnKeepsTheInvariants) {
  auto d = NewDispatcher(configFor(configs(), forge, dir.file("state.json")));
  std::mutex requestedMu;
  std::set<Key> requested;
  std::vector<std::function<void()>> work;
  for (int t = 0; t < 8; ++t) {
    work.push_back([&, t] {
      std::mt19937 rng(t);
      for (int i = 0; i < 30; ++i) {
        const int64_t issue = 1 + static_cast<int64_t>(rng() % 10);
        ServerResponse resp;
        switch (rng() % 4) {
          case 0:
          case 1: {
            {
              std::lock_guard lock(requestedMu);
              requested.insert({"o/r", issue});
            }
            d->HandleWakeup(request("POST", commentEvent(issue, "/claude do " + std::to_string(i)).toJson()), resp);
            break;
          }
          case 2:
            d->HandleSlotFree(request("POST", freeBody("slot-" + std::to_string(1 + rng() % 4))), resp);
            break;
          default:
            d->HandleWakeup(request("POST", commentEvent(issue, "/claude stop").toJson()), resp);
            break;
        }
        EXPECT_EQ(resp.status, 200);
      }
    });
  }
  runAll(std::move(work));
  d->waitForBackgroundTasks();

  auto view = d->view();
  std::set<Key> working;
  for (const auto& [name, s] : view->slots) {
    ASSERT_TRUE(s.free() || s.busy()) << s.status;
    if (!s.busy()) continue;
    EXPECT_NE(s.assignedIssue, 0) << name;
    EXPECT_TRUE(working.insert({s.assignedRepo, s.assignedIssue}).second) << "two slots on one request";
  }
  std::set<Key> queued;
  for (const auto& w : view->queue) {
    Key key{w->evt.repo, w->evt.issue};
    EXPECT_TRUE(queued.insert(key).second) << "duplicate queue key " << key.second;
    EXPECT_EQ(working.count(key), 0u) << "issue " << key.second << " both queued and worked on";
  }
  // With every slot reachable, a request is only ever queued while all slots are busy.
  if (!view->queue.empty()) {
    EXPECT_EQ(working.size(), slots.size());
  }
  expectStateFileEqualsMemory(*d);
  EXPECT_FALSE(log.has("unreachable"));
  EXPECT_FALSE(requested.empty());
}

// While a drain hands a request over (its slot call in flight), the request
// stays in the saved queue, and a new request for the same issue waits for
// the outcome instead of updating an entry that is about to leave.
TEST_F(ConcurrencyTest, RequestStaysSavedAndFollowUpsWaitDuringAHandOver) {
  StandInSlot& target = *slots[0];
  auto d = NewDispatcher(configFor({target.config(), downSlot("slot-9")}, forge, dir.file("state.json")));
  d->dispatchIssue("busy", commentEvent(1, "/claude"));
  d->dispatchIssue("first", commentEvent(42, "/claude first"));
  ASSERT_EQ(queueOf(*d).size(), 1u);
  target.hangWakeup({200, {}, ""});

  ServerResponse resp;
  d->HandleSlotFree(request("POST", freeBody("slot-1")), resp);  // the drain now waits on the slot
  target.server.waitForRequests(3);  // dispatch, health check, hanging dispatch
  d->HandleSlotOpenedPR(request("POST", R"({"slot":"slot-9","pr":5})"), resp);  // saves meanwhile
  auto saved = decodeState(*readFile(d->stateFile()));
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->queue.size(), 1u);
  EXPECT_EQ(saved->queue[0]->intent, "first");

  std::atomic<bool> routed{false};
  std::thread followUp([&] {
    d->dispatchIssue("second", commentEvent(42, "/claude second"));
    routed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(routed.load());  // waits for the hand-over
  target.server.release();
  followUp.join();
  d->waitForBackgroundTasks();

  EXPECT_EQ(slotOf(*d, "slot-1").assignedIssue, 42);
  EXPECT_TRUE(queueOf(*d).empty());
  auto msgs = target.messages();
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[1]["intent"], "first");
  EXPECT_EQ(msgs[2]["intent"], "second");  // a follow-up to the slot that took the issue
  EXPECT_TRUE(log.has("dispatcher: routed follow-up for issue=42 repo=o/r to existing slot=slot-1"));
  expectStateFileEqualsMemory(*d);
}

// A stop for the issue a drain is handing over waits for the hand-over: run
// during it, it would find no busy slot, and the slot would then start work
// on the stopped issue.
TEST_F(ConcurrencyTest, StopDuringAHandOverStopsTheSlotThatTookTheIssue) {
  StandInSlot& target = *slots[0];
  auto d = NewDispatcher(configFor({target.config(), downSlot("slot-9")}, forge, dir.file("state.json")));
  d->dispatchIssue("busy", commentEvent(1, "/claude"));
  d->dispatchIssue("queued", commentEvent(42, "/claude queued"));
  ASSERT_EQ(queueOf(*d).size(), 1u);
  target.hangWakeup({200, {}, ""});

  ServerResponse resp;
  d->HandleSlotFree(request("POST", freeBody("slot-1")), resp);  // the drain now waits on the slot
  target.server.waitForRequests(3);  // dispatch, health check, hanging dispatch
  std::thread stop([&] {
    ServerResponse answer;
    d->HandleWakeup(request("POST", commentEvent(42, "/claude stop").toJson()), answer);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the stop reaches its wait
  target.server.release();
  stop.join();
  d->waitForBackgroundTasks();

  EXPECT_FALSE(log.has("no busy slot found for stop")) << log.all();
  EXPECT_FALSE(log.has("withdrew the queued request"));
  EXPECT_TRUE(log.has("dispatcher: slot slot-1 marked free after stop"));
  EXPECT_EQ(stopAnswerOn(42), "Stopping work on this issue.");
  EXPECT_TRUE(slotOf(*d, "slot-1").free());
  EXPECT_TRUE(queueOf(*d).empty());
  auto msgs = target.messages();
  ASSERT_EQ(msgs.size(), 3u);
  EXPECT_EQ(msgs[1]["intent"], "queued");
  EXPECT_EQ(msgs[2], Json::parse(R"({"event":"stop","issue":42,"repo":"o/r"})"));
  expectStateFileEqualsMemory(*d);
}

// The other outcome of that race: the hand-over fails, so the request is
// still waiting when the stop's turn comes, and it is withdrawn.
TEST_F(ConcurrencyTest, StopDuringAFailingHandOverWithdrawsTheRequest) {
  StandInSlot& target = *slots[0];
  auto d = NewDispatcher(configFor({target.config(), downSlot("slot-9")}, forge, dir.file("state.json")));
  d->dispatchIssue("busy", commentEvent(1, "/claude"));
  d->dispatchIssue("queued", commentEvent(42, "/claude queued"));
  target.hangWakeup({503, {}, "not now\n"});

  ServerResponse resp;
  d->HandleSlotFree(request("POST", freeBody("slot-1")), resp);
  target.server.waitForRequests(3);  // dispatch, health check, hanging dispatch
  std::thread stop([&] {
    ServerResponse answer;
    d->HandleWakeup(request("POST", commentEvent(42, "/claude stop").toJson()), answer);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the stop reaches its wait
  target.server.release();
  stop.join();
  d->waitForBackgroundTasks();

  EXPECT_TRUE(log.has("dispatcher: queue drain: slot slot-1 unreachable: slot returned HTTP 503: not now"));
  EXPECT_TRUE(log.has("dispatcher: withdrew the queued request for issue=42 repo=o/r on stop"));
  EXPECT_EQ(stopAnswerOn(42), "Cancelled the queued request — it will not be picked up.");
  EXPECT_TRUE(slotOf(*d, "slot-1").free());
  EXPECT_TRUE(queueOf(*d).empty());
  EXPECT_EQ(target.wakeups().size(), 2u);  // the refused dispatch only: no stop, no second try
  expectStateFileEqualsMemory(*d);
}

// A stop and the drain of a freed slot, started at the same moment, many
// times: each round ends in exactly one of "withdrawn, nothing dispatched"
// and "dispatched, then stopped, slot freed" — never dispatched and reported
// withdrawn, never "nothing running".
TEST_F(ConcurrencyTest, StopRacingADrainEndsInExactlyOneOutcome) {
  StandInSlot& target = *slots[0];
  int withdrawn = 0, stopped = 0;
  for (int round = 0; round < 20; ++round) {
    forge.server.clear();
    auto d = NewDispatcher(configFor({target.config()}, forge, dir.file("state.json")));
    d->dispatchIssue("busy", commentEvent(1, "/claude"));
    d->dispatchIssue("queued", commentEvent(42, "/claude queued"));
    target.server.clear();
    runAll({[&] {
              ServerResponse resp;
              d->HandleSlotFree(request("POST", freeBody("slot-1")), resp);
            },
            [&] {
              ServerResponse resp;
              d->HandleWakeup(request("POST", commentEvent(42, "/claude stop").toJson()), resp);
            }});
    d->waitForBackgroundTasks();

    const std::string answer = stopAnswerOn(42);
    const auto keys = dispatchedKeys(target);
    bool stopMessage = false;
    for (const auto& msg : target.messages()) stopMessage |= msg.at("event") == "stop";
    if (answer == "Cancelled the queued request — it will not be picked up.") {
      ++withdrawn;
      EXPECT_TRUE(keys.empty()) << "round " << round << ": dispatched and reported withdrawn";
      EXPECT_FALSE(stopMessage) << round;
    } else {
      ++stopped;
      EXPECT_EQ(answer, "Stopping work on this issue.") << round;
      EXPECT_EQ(keys, (std::vector<Key>{{"o/r", 42}})) << round;
      EXPECT_TRUE(stopMessage) << round;
    }
    EXPECT_TRUE(slotOf(*d, "slot-1").free()) << round;
    EXPECT_TRUE(queueOf(*d).empty()) << round;
    expectStateFileEqualsMemory(*d);
  }
  EXPECT_EQ(withdrawn + stopped, 20);
}

// Each comment delivered by several webhooks at once while catch-up rounds
// list it too: every comment is dispatched once and acknowledged once, and
// the state file holds every handled id.
TEST_F(ConcurrencyTest, CommentsDeliveredAtOnceAndCaughtUpAreActedOnOnce) {
  tovan::testing::ForgeComments comments(forge.server);
  comments.addToken(kDefaultToken, "tovan-bot");
  HttpClient client(std::chrono::seconds(10));
  class OpenPullRequests : public TrustEveryEvent {
    Error confirmPullRequestClosed(const std::string&, int64_t) override { return Error::make("open"); }
  };
  auto config = configFor(configs(), forge, dir.file("state.json"));
  config.confirmer = std::make_shared<OpenPullRequests>();
  config.catchUp = std::make_shared<CommentCatchUp>(
      CommentCatchUp::forgejoLister(client, forge.server.baseURL(), kDefaultToken), CommentCatchUp::Options{});
  auto d = NewDispatcher(std::move(config));
  ASSERT_FALSE(d->catchUp());  // takes the position
  std::vector<WakeupEvent> events;
  for (int64_t issue = 1; issue <= 6; ++issue) {  // four slots: two requests queue
    WakeupEvent evt = commentEvent(issue, "/claude work " + std::to_string(issue));
    evt.commentId = comments.add("o/r", issue, "alice", evt.comment);
    events.push_back(evt);
  }
  std::vector<std::function<void()>> work;
  for (const auto& evt : events) {
    for (int copy = 0; copy < 3; ++copy) work.push_back([&d, evt] { d->handleIssueComment(evt); });
  }
  for (int round = 0; round < 2; ++round) work.push_back([&d] { (void)d->catchUp(); });
  runAll(std::move(work));
  d->waitForBackgroundTasks();

  std::map<Key, int> dispatched;
  for (auto& s : slots) {
    for (const auto& key : dispatchedKeys(*s)) ++dispatched[key];
  }
  for (const auto& [key, n] : dispatched) EXPECT_EQ(n, 1) << key.second;
  EXPECT_EQ(dispatched.size() + queueOf(*d).size(), events.size());
  for (const auto& evt : events) {
    const std::string id = std::to_string(evt.commentId);
    EXPECT_EQ(comments.containing("o/r", evt.issue, "<!-- tovan:ack " + id + " -->").size() +
                  comments.containing("o/r", evt.issue, "<!-- tovan:ack " + id + " queued -->").size(),
              1u)
        << evt.issue << [&] {
             std::string all;
             for (const auto& c : comments.onIssue("o/r", evt.issue)) all += c.login + ": " + c.body + "\n";
             return all;
           }();
  }
  auto saved = decodeState(*readFile(d->stateFile()));
  ASSERT_TRUE(saved);
  for (const auto& evt : events) EXPECT_EQ(saved->ledger.handledComments.count(evt.commentId), 1u) << evt.issue;
  expectStateFileEqualsMemory(*d);
}

}  // namespace
}  // namespace tovan::dispatcher::test
