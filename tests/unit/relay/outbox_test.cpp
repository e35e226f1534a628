// The outboxes: the retry rule, the journal that outlives the relay (a cut
// last line included), the bounds, and delivery in order against a listener
// on loopback that fails, refuses and takes.
#include "relay/outbox.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <unistd.h>

#include "core/file.h"
#include "support/stand_in_server.h"
#include "support/temp_dir.h"

namespace tovan::relay {
namespace {

using namespace std::chrono_literals;
using tovan::testing::RecordedRequest;
using tovan::testing::StandInResponse;
using tovan::testing::StandInServer;
using tovan::testing::TempDir;

OutboxEvent event(std::string id, int64_t at, int64_t commentId = 0) {
  return OutboxEvent{std::move(id), at, "o/r", commentId, R"({"event":"issue_comment","repo":"o/r"})"};
}

TEST(OutboxRetry, TheWaitDoublesFromTheFirstUpToTheMost) {
  const OutboxSettings s;  // 1 s doubling up to 60 s
  const std::vector<std::pair<int, std::chrono::milliseconds>> cases = {
      {1, 1s}, {2, 2s}, {3, 4s}, {4, 8s}, {5, 16s}, {6, 32s}, {7, 60s}, {8, 60s}, {40, 60s}};
  for (const auto& [failures, wait] : cases) EXPECT_EQ(retryDelay(s, failures), wait) << failures;
}

TEST(OutboxRetry, OnlyAnswersThatMayChangeAreTriedAgain) {
  for (int status : {500, 502, 503, 504, 408, 429}) EXPECT_TRUE(worthRetrying(status)) << status;
  for (int status : {301, 400, 401, 403, 404, 410, 413, 422}) EXPECT_FALSE(worthRetrying(status)) << status;
}

class OutboxJournalTest : public ::testing::Test {
 protected:
  std::unique_ptr<Outbox> open(OutboxSettings settings = {}) {
    auto box = std::make_unique<Outbox>(settings, journal, "fleet", [this] { return now.load(); });
    for (const auto& line : box->load()) lines.push_back(line);
    return box;
  }
  TempDir dir;
  std::string journal = dir.file("relay.json.outbox");
  std::atomic<int64_t> now{100000};
  std::vector<std::string> lines;
};

TEST_F(OutboxJournalTest, WhatWasAcceptedIsThereAfterARestartAndACutLastLine) {
  {
    auto box = open();
    ASSERT_TRUE(box->accept(event("comment-1", now, 1), {"http://a/wakeup", "http://b/wakeup"}));
    ASSERT_TRUE(box->accept(event("run-2", now), {"http://a/wakeup"}));
    ASSERT_FALSE(box->setPosition("o/r", Time::fromUnix(now, 0, 0)));
  }
  // A kill in the middle of a write leaves a line without its line feed.
  const int fd = ::open(journal.c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "{\"accept\":\"half", 15), 15);
  ::close(fd);

  auto box = open();
  EXPECT_EQ(box->depth("http://a/wakeup").depth, 2u);
  EXPECT_EQ(box->depth("http://a/wakeup").oldestAt, now.load());
  EXPECT_EQ(box->depth("http://b/wakeup").depth, 1u);
  EXPECT_TRUE(box->commentAccepted(1));
  ASSERT_TRUE(box->position("o/r"));
  EXPECT_EQ(box->position("o/r")->unixSeconds(), now.load());
  // A comment accepted before is not accepted again, even after the restart.
  auto again = box->accept(event("comment-1", now, 1), {"http://a/wakeup"});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, AcceptOutcome::AlreadyAccepted);
  EXPECT_EQ(box->depth("http://a/wakeup").depth, 2u);
  // A receiver no longer registered loses its outbox, for good.
  box->retain({"http://a/wakeup"});
  box.reset();
  box = open();
  EXPECT_EQ(box->depth("http://b/wakeup").depth, 0u);
  EXPECT_EQ(box->depth("http://a/wakeup").depth, 2u);
}

TEST_F(OutboxJournalTest, EventsOlderThanTheMostAgeAreNotRestoredAndTheBoundDrops) {
  OutboxSettings s;
  s.maxPerReceiver = 2;
  {
    auto box = open(s);
    ASSERT_TRUE(box->accept(event("e1", now - 90000), {"http://a/wakeup"}));  // 25 hours old
    ASSERT_TRUE(box->accept(event("e2", now), {"http://a/wakeup"}));
    ASSERT_TRUE(box->accept(event("e3", now), {"http://a/wakeup"}));
    EXPECT_EQ(box->depth("http://a/wakeup").depth, 2u);
    EXPECT_EQ(box->depth("http://a/wakeup").dropped, 1u);
  }
  auto box = open(s);
  EXPECT_EQ(box->depth("http://a/wakeup").depth, 1u);  // e2; e1 too old, e3 never taken
}

TEST_F(OutboxJournalTest, TheJournalIsRewrittenFromWhatIsLiveAsEventsAreDone) {
  {
    auto box = open();
    for (int i = 1; i <= 1500; ++i) {
      ASSERT_TRUE(box->accept(event("comment-" + std::to_string(i), now, i), {"http://a/wakeup"}));
    }
    ASSERT_TRUE(box->accept(event("kept", now), {"http://b/wakeup"}));
    box->forget("http://a/wakeup");  // 1,500 done: the journal is compacted
  }
  std::string text = *readFile(journal);
  size_t lines = std::count(text.begin(), text.end(), '\n');
  EXPECT_LT(lines, 1600u);  // not 3,000 and more: one line per remembered comment and live event
  auto box = open();
  EXPECT_EQ(box->depth("http://a/wakeup").depth, 0u);
  EXPECT_EQ(box->depth("http://b/wakeup").depth, 1u);
  EXPECT_TRUE(box->commentAccepted(1500));  // comments are remembered through the rewrite
}

TEST_F(OutboxJournalTest, AJournalSomeoneElseCouldHaveWrittenIsNotUsed) {
  {
    auto box = open();
    ASSERT_TRUE(box->accept(event("e1", now), {"http://a/wakeup"}));
  }
  ASSERT_EQ(::chmod(journal.c_str(), 0666), 0);
  auto box = open();
  EXPECT_EQ(box->depth("http://a/wakeup").depth, 0u);
  ASSERT_FALSE(lines.empty());
  EXPECT_NE(lines.back().find("refusing the outbox journal"), std::string::npos) << lines.back();
}

TEST_F(OutboxJournalTest, EachReceiverGetsItsEventsInOrderUntilItAnswers2xx) {
  // The listener fails twice, then takes; another refuses with 404.
  std::atomic<int> calls{0};
  StandInServer listener;
  listener.on("POST", "/flaky", [&calls](const RecordedRequest&) {
    return StandInResponse{++calls <= 2 ? 503 : 200, {}, ""};
  });
  listener.on("POST", "/refusing", StandInServer::reply(404, "no"));
  listener.start();
  OutboxSettings s;
  s.workers = 4;
  s.firstRetry = 20ms;
  s.maxRetry = 50ms;
  auto box = open(s);
  const std::string flaky = listener.baseURL() + "/flaky", refusing = listener.baseURL() + "/refusing";
  box->start();
  ASSERT_TRUE(box->accept(event("first", now), {flaky, refusing}));
  ASSERT_TRUE(box->accept(event("second", now), {flaky}));
  auto got = listener.waitForRequests(5);  // flaky: 503, 503, first, second; refusing: once
  ASSERT_EQ(got.size(), 5u);
  std::vector<std::string> atFlaky;
  for (const auto& r : listener.requestsTo("/flaky")) atFlaky.push_back(r.header("X-Tovan-Delivery"));
  EXPECT_EQ(atFlaky, (std::vector<std::string>{"first", "first", "first", "second"}));
  for (const auto& r : listener.requestsTo("/flaky")) EXPECT_FALSE(r.header("X-Tovan-Signature").empty());
  std::this_thread::sleep_for(150ms);  // room for a stray retry of the refused one
  EXPECT_EQ(listener.requestsTo("/refusing").size(), 1u);
  EXPECT_EQ(box->depth(flaky).depth, 0u);
  EXPECT_EQ(box->depth(refusing).dropped, 1u);
  box.reset();
  // Delivered and refused events are not restored.
  box = open(s);
  EXPECT_EQ(box->depth(flaky).depth, 0u);
  EXPECT_EQ(box->depth(refusing).depth, 0u);
}

TEST_F(OutboxJournalTest, AHeldReceiverIsSentNothingUntilReleasedThenWhatItWantsInOrder) {
  StandInServer listener;
  listener.on("POST", "/held", StandInServer::reply(200, ""));
  listener.on("POST", "/other", StandInServer::reply(200, ""));
  listener.start();
  const std::string held = listener.baseURL() + "/held", other = listener.baseURL() + "/other";
  std::atomic<int> failed{0};
  OutboxSettings s;
  s.workers = 4;
  s.onOutcome = [&failed](const OutboxEvent&, DeliveryOutcome outcome) {
    if (outcome == DeliveryOutcome::Failed) ++failed;
  };
  {
    auto box = open(s);
    box->start();
    box->hold(held);
    for (const char* id : {"e1", "e2", "e3"}) ASSERT_TRUE(box->accept(event(id, now), {held, other}));
    ASSERT_EQ(listener.waitForRequests(3).size(), 3u);  // the other receiver is not held up
    std::this_thread::sleep_for(150ms);                 // room for a stray POST to the held one
    EXPECT_TRUE(listener.requestsTo("/held").empty());
    EXPECT_EQ(box->depth(held).depth, 3u);
  }
  // Kept through a restart (the hold itself comes from the registrations).
  auto box = open(s);
  EXPECT_EQ(box->depth(held).depth, 3u);
  box->hold(held);
  box->start();
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(listener.requestsTo("/held").empty());
  const auto released = box->release(held, [](const OutboxEvent& e) { return e.id != "e2"; });
  EXPECT_EQ(released.kept, 2u);
  EXPECT_EQ(released.dropped, 1u);
  EXPECT_EQ(failed.load(), 1);
  ASSERT_EQ(listener.waitForRequests(5).size(), 5u);
  std::vector<std::string> ids;
  for (const auto& r : listener.requestsTo("/held")) ids.push_back(r.header("X-Tovan-Delivery"));
  EXPECT_EQ(ids, (std::vector<std::string>{"e1", "e3"}));
  EXPECT_EQ(box->depth(held).dropped, 1u);
  for (int i = 0; i < 200 && box->depth(held).depth > 0; ++i) std::this_thread::sleep_for(10ms);  // e3 answered
  ASSERT_EQ(box->depth(held).depth, 0u);

  // Held again and given up: what was kept is counted as failed, once.
  box->hold(held);
  ASSERT_TRUE(box->accept(event("e4", now), {held}));
  ASSERT_TRUE(box->accept(event("e5", now), {held}));
  EXPECT_EQ(box->forget(held), 2u);
  EXPECT_EQ(failed.load(), 3);
  EXPECT_EQ(box->depth(held).depth, 0u);
  box.reset();
  box = open(s);
  EXPECT_EQ(box->depth(held).depth, 0u);  // not restored either
}

}  // namespace
}  // namespace tovan::relay
