// Work that never ends: --max-busy stops a slot busy for too long, as a stop
// would, and tells the requester; the clock is the argument of the check.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <regex>

#include "core/file.h"
#include "dispatcher/max_busy.h"
#include "dispatcher/state_file.h"
#include "fixtures.h"

namespace tovan::dispatcher::test {
namespace {

using namespace std::chrono_literals;

class MaxBusyTest : public ::testing::Test {
 protected:
  MaxBusyTest() { forge.acceptComments("o/r", {42, 43, 44}); }

  // slot-1 busy on o/r#42 for 9 hours, slot-2 on o/r#43 for 1 hour, slot-3
  // on a chat request for 9 hours; o/r#44 waits.
  std::unique_ptr<Dispatcher> restored(std::chrono::nanoseconds maxBusy) {
    auto ago = [&](int hours) { return Time::fromUnix(now.unixSeconds() - hours * 3600, 0, 0).rfc3339(); };
    std::ofstream(stateFile) << R"({"slots":{)"
                             << R"("slot-1":{"status":"busy","assigned_issue":42,"assigned_repo":"o/r","assigned_at":")"
                             << ago(9) << R"("},)"
                             << R"("slot-2":{"status":"busy","assigned_issue":43,"assigned_repo":"o/r","assigned_at":")"
                             << ago(1) << R"("},)"
                             << R"("slot-3":{"status":"busy","assigned_at":")" << ago(9) << R"("}},)"
                             << R"("queue":[{"evt":{"event":"issue_comment","repo":"o/r","issue":44,"user":"carol"},)"
                             << R"("intent":"next"}]})";
    ::chmod(stateFile.c_str(), 0600);
    auto config = configFor({a.config(), b.config(), c.config()}, forge, stateFile);
    config.maxBusy = maxBusy;
    auto d = NewDispatcher(std::move(config));
    EXPECT_FALSE(d->load());
    return d;
  }

  LogCapture log;
  StandInForgejo forge;
  StandInSlot a{"slot-1"}, b{"slot-2"}, c{"slot-3"};
  tovan::testing::TempDir dir;
  std::string stateFile = dir.file("state.json");
  Time now = Time::fromUnix(Time::now().unixSeconds(), 0, 0);
};

TEST_F(MaxBusyTest, StopsOnlyWorkBusyLongerThanTheLimitAndTellsTheRequester) {
  auto d = restored(8h);
  d->stopOverdueWork(now);
  d->waitForBackgroundTasks();

  // slot-1 and the chat slot: stopped as "/claude stop" stops, then drained.
  EXPECT_EQ(a.messages().front(), Json::parse(R"({"event":"stop","issue":42,"repo":"o/r"})"));
  EXPECT_EQ(c.messages().front(), Json::parse(R"({"event":"stop","issue":0,"repo":""})"));
  EXPECT_TRUE(log.has("dispatcher: slot slot-1 busy on issue=42 repo=o/r for longer than --max-busy 8h0m0s — stopping"));
  EXPECT_TRUE(log.has("dispatcher: slot slot-1 marked free after stop"));
  EXPECT_TRUE(b.wakeups().empty());
  EXPECT_EQ(slotOf(*d, "slot-2").assignedIssue, 43);
  // The waiting request went to one of the freed slots.
  EXPECT_TRUE(queueOf(*d).empty());
  int onNext = (slotOf(*d, "slot-1").assignedIssue == 44) + (slotOf(*d, "slot-3").assignedIssue == 44);
  EXPECT_EQ(onNext, 1);

  std::vector<PostedComment> onIssue42;
  for (const auto& comment : forge.comments()) {
    if (comment.issue == 42) onIssue42.push_back(comment);
  }
  ASSERT_EQ(onIssue42.size(), 1u);  // and none for the chat request
  // The text, then the hidden marker naming the comment by its own key
  // (it answers no comment), which a restart looks for before posting again.
  const std::string text =
      "Stopped the work on this issue after 8h0m0s: **slot-1** was still busy, and this dispatcher stops "
      "work that runs longer than that. To ask again, write a new `/claude <intent>` comment.";
  EXPECT_EQ(onIssue42[0].body.substr(0, text.size() + 2), text + "\n\n");
  EXPECT_TRUE(std::regex_match(onIssue42[0].body.substr(text.size() + 2),
                               std::regex(R"(<!-- tovan:ack ack-[0-9]+\.[0-9]{9}-[0-9]+ max-busy -->)")))
      << onIssue42[0].body;
  EXPECT_EQ(onIssue42[0].token, kDefaultToken);
  auto saved = decodeState(*readFile(stateFile));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->slots.at("slot-2").status, "busy");

  // An hour before its own limit slot-2 is left alone; after it, stopped.
  d->stopOverdueWork(Time::fromUnix(now.unixSeconds() + 6 * 3600, 0, 0));
  EXPECT_TRUE(slotOf(*d, "slot-2").busy());
  d->stopOverdueWork(Time::fromUnix(now.unixSeconds() + 7 * 3600 + 1, 0, 0));
  d->waitForBackgroundTasks();
  EXPECT_TRUE(slotOf(*d, "slot-2").free());
}

TEST_F(MaxBusyTest, ListingShowsWhenWorkWillBeStoppedAndNothingWhenOff) {
  for (auto limit : {8h, 0h}) {
    auto d = restored(limit);
    ServerResponse resp;
    d->HandleSlots(request("GET"), resp);
    auto listing = Json::parse(resp.body);
    auto slot2 = listing.at("slots").at("slot-2");
    if (limit == 0h) {
      EXPECT_FALSE(slot2.contains("stop_at")) << resp.body;
      d->stopOverdueWork(Time::fromUnix(now.unixSeconds() + 100 * 3600, 0, 0));
      EXPECT_TRUE(slotOf(*d, "slot-1").busy());
      EXPECT_TRUE(a.wakeups().empty());
      continue;
    }
    const Time assigned = slotOf(*d, "slot-2").assignedAt;
    EXPECT_EQ(slot2.at("stop_at"), timeAfter(assigned, 8h).rfc3339Nano());
    EXPECT_FALSE(listing.at("slots").at("slot-1").at("stop_at").get<std::string>().empty());
  }
}

TEST(MaxBusyRulesTest, DeadlinesAndCheckPeriods) {
  Time start = Time::fromUnix(1767323045, 999'000'000, 3600);
  Time after = timeAfter(start, 2s + 2ms);
  EXPECT_EQ(after.unixSeconds(), 1767323048);
  EXPECT_EQ(after.nanos(), 1'000'000);
  EXPECT_EQ(after.offsetSeconds(), 3600);
  EXPECT_EQ(timeAfter(Time::fromUnix(0, 0, 0).utc(), 8h).rfc3339(), "1970-01-01T08:00:00Z");

  struct Case {
    std::chrono::nanoseconds limit;
    std::chrono::milliseconds period;
  } cases[] = {{2s, 100ms}, {1ms, 100ms}, {60s, 3s}, {8h, 30s}};
  for (const auto& c : cases) EXPECT_EQ(maxBusyCheckPeriod(c.limit), c.period) << c.limit.count();
}

}  // namespace
}  // namespace tovan::dispatcher::test
