// The sync loop against a stand-in homeserver: what is delivered, which rooms
// are watched, invites, retries that keep the position, cancellation.
#include "matrix/syncer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "support/matrix_homeserver.h"

namespace tovan::matrix {
namespace {

using namespace std::chrono_literals;
using testing::StandInHomeserver;
using SyncFault = StandInHomeserver::SyncFault;

constexpr const char* kBot = "@bot:example.org";
constexpr const char* kAlice = "@alice:example.org";
constexpr const char* kBotToken = "syt_bot_token";

// Equality covers room, sender and body, so a test can compare the complete list of deliveries,
// order included, in one step.
struct Delivered {
  std::string room, sender, body;
  bool operator==(const Delivered&) const = default;
};

// Lets gtest print readable deliveries when a comparison fails. It must stay in the namespace of
// Delivered to be found.
std::ostream& operator<<(std::ostream& os, const Delivered& d) {
  return os << "(" << d.room << ", " << d.sender << ", " << d.body << ")";
}

// Runs a syncer on its own thread and records what it hands over.
class SyncerTest : public ::testing::Test {
 protected:
  // The server is created but not started. Tests first set up rooms, old messages or faults and
  // then call start(), so the syncer meets that state on its first request.
  SyncerTest() : hs_(kBot, kBotToken) {}

  // Ends a loop the test left running. The stop request comes first, then a message in a freshly
  // joined room, because a long poll may be held for 60 seconds and a stop alone does not cut it
  // short. The join has to happen here: mu_, cv_, messages_ and logs_ are declared after loop_ and
  // are destroyed before it, while the callbacks still use them. After finish() the thread is no
  // longer joinable and this is skipped.
  ~SyncerTest() override {
    if (loop_.joinable()) {
      loop_.request_stop();
      hs_.addJoinedRoom("!wake:x");
      hs_.postText("!wake:x", kAlice, "wake");  // ends a held long poll
      loop_.join();
    }
  }

  // Base settings that tests adjust before run(). The callbacks capture the fixture and run on the
  // loop's thread, so they record under mu_ and then wake the waiting test.
  MatrixSyncerConfig config(std::chrono::milliseconds longPoll = 60s) {
    MatrixSyncTimers timers = MatrixSyncTimers::defaults();
    timers.longPoll = longPoll;
    // Longer than the default 60 s long poll, so a quiet poll is answered before the request
    // itself times out.
    timers.request = 120s;
    MatrixSyncerConfig c;
    c.client = newMatrixSyncClient(hs_.baseURL(), kBotToken, timers);
    c.onMessage = [this](const std::string& room, const std::string& sender, const std::string& body) {
      std::lock_guard<std::mutex> lock(mu_);
      messages_.push_back({room, sender, body});
      cv_.notify_all();
    };
    c.logf = [this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mu_);
      logs_.push_back(line);
      cv_.notify_all();
    };
    // Retries follow at once to keep the tests quick. The expected log lines still read "retrying
    // in 5s" with this setting.
    c.retryDelay = 0ms;
    return c;
  }

  // Starts Run on loop_, which passes its own stop token in, so loop_.request_stop() reaches the
  // syncer. Run's result travels through the promise to result_, where finish() can wait for it
  // with a time limit, which a plain join does not offer.
  void run(MatrixSyncerConfig c) {
    syncer_ = std::make_unique<MatrixSyncer>(std::move(c));
    auto done = std::make_shared<std::promise<Error>>();
    result_ = done->get_future();
    loop_ = std::jthread([this, done](std::stop_token stop) { done->set_value(syncer_->Run(stop)); });
  }

  // Waits for the loop's first long poll, so later events arrive in the loop.
  void runAndEnterLoop(MatrixSyncerConfig c) {
    run(std::move(c));
    waitForLog("matrix sync: initial sync complete, entering loop");
    // The second request is the first long poll; the first one was the initial sync.
    hs_.waitForSyncs(2);
  }

  // Returns a snapshot of everything delivered so far, not just the match. After 10 seconds
  // without the body it returns what there is, and the caller's comparison then reports the
  // difference. Tests post a last message and wait for it, so that unwanted earlier deliveries
  // show up in the list.
  std::vector<Delivered> waitForBody(const std::string& body) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, 10s, [&] {
      return std::any_of(messages_.begin(), messages_.end(), [&](const Delivered& d) { return d.body == body; });
    });
    return messages_;
  }

  void waitForLog(const std::string& line) {
    std::unique_lock<std::mutex> lock(mu_);
    bool seen = cv_.wait_for(lock, 10s, [&] { return std::find(logs_.begin(), logs_.end(), line) != logs_.end(); });
    // A failed ASSERT in a helper leaves the helper, not the test, so the test body carries on
    // after this failure.
    ASSERT_TRUE(seen) << "no log line: " << line;
  }

  // For lines whose tail is not fixed, such as the system's text for a refused connection.
  void waitForLogStarting(const std::string& prefix) {
    std::unique_lock<std::mutex> lock(mu_);
    bool seen = cv_.wait_for(lock, 10s, [&] {
      return std::any_of(logs_.begin(), logs_.end(), [&](const std::string& l) { return l.rfind(prefix, 0) == 0; });
    });
    ASSERT_TRUE(seen) << "no log line starting with: " << prefix;
  }

  // Run's error once it has returned (a guard against a hang, not a timing check).
  Error finish() {
    EXPECT_EQ(result_.wait_for(10s), std::future_status::ready) << "Run did not return";
    // A future gives up its value once, so finish() may be called once per run.
    Error err = result_.get();
    // Joining here also tells the destructor that there is no loop left to wake.
    loop_.join();
    return err;
  }

  std::vector<std::string> logs() {
    // Copies under the lock, since the loop may still be adding lines while the test reads.
    std::lock_guard<std::mutex> lock(mu_);
    return logs_;
  }

  StandInHomeserver hs_;
  std::unique_ptr<MatrixSyncer> syncer_;
  std::future<Error> result_;
  std::jthread loop_;
  // Guards messages_ and logs_, which the loop's thread writes and the test's thread reads.
  // Callbacks that a test installs itself take it too.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Delivered> messages_;
  std::vector<std::string> logs_;
};

TEST_F(SyncerTest, DeliversOnlyPlainTextFromOthersAndNothingFromBeforeTheStart) {
  hs_.addJoinedRoom("!r:x");
  // Posted before the initial sync, which sets the starting position without delivering what came
  // earlier.
  hs_.postText("!r:x", kAlice, "sent before the start");
  hs_.start();
  auto c = config();
  c.watchAll = true;
  // Written on the loop's thread without the lock. Reading it is left until waitForBody() has seen
  // a later delivery through mu_, which orders the two accesses.
  std::string identified;
  c.onIdentity = [&identified](const std::string& mxid) { identified = mxid; };
  runAndEnterLoop(std::move(c));

  hs_.postText("!r:x", kBot, "my own message");
  hs_.postText("!r:x", kAlice, "a notice", "m.notice");
  hs_.postText("!r:x", kAlice, "an emote", "m.emote");
  hs_.postText("!r:x", kAlice, "");
  // Has a body but is not of the message type, so the event type must be checked before the
  // content.
  hs_.postEvent("!r:x", kAlice, "m.room.member", {{"membership", "join"}, {"body", "state"}});
  // Malformed content, here a string and then a numeric msgtype, must be skipped without ending
  // the loop or losing the messages behind it.
  hs_.postEvent("!r:x", kAlice, "m.room.message", "not an object");
  hs_.postEvent("!r:x", kAlice, "m.room.message", {{"msgtype", 7}, {"body", "typed wrong"}});
  // The surrounding spaces and the line break have to arrive untouched: bodies are not trimmed.
  hs_.postText("!r:x", kAlice, "  hi \n");
  hs_.postText("!r:x", "@bob:other.org", "second");

  auto got = waitForBody("second");
  // "second" was posted last, so equality with the whole list proves that the seven events before
  // the two expected ones were dropped.
  EXPECT_EQ(got, (std::vector<Delivered>{{"!r:x", kAlice, "  hi \n"}, {"!r:x", "@bob:other.org", "second"}}));
  EXPECT_EQ(identified, kBot);
  auto lines = logs();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], "matrix sync: running as @bot:example.org");
  EXPECT_EQ(lines[1], "matrix sync: initial sync complete, entering loop");
  EXPECT_EQ(hs_.server().requestsTo("/_matrix/client/v3/account/whoami").size(), 1u);
}

TEST_F(SyncerTest, AllowlistDropsEveryMessageEventOfOthersWithALogLine) {
  hs_.addJoinedRoom("!r:x");
  hs_.start();
  auto c = config();
  c.watchAll = true;
  c.allowedSenders = {kAlice};
  runAndEnterLoop(std::move(c));

  hs_.postText("!r:x", "@mallory:evil.org", "!claude do harm");
  hs_.postText("!r:x", "@mallory:evil.org", "a notice", "m.notice");
  hs_.postEvent("!r:x", "@mallory:evil.org", "m.reaction", {{"key", "+1"}});  // no message event: silent
  hs_.postText("!r:x", kAlice, "allowed");

  auto got = waitForBody("allowed");
  EXPECT_EQ(got, (std::vector<Delivered>{{"!r:x", kAlice, "allowed"}}));
  auto lines = logs();
  // Two lines for three events: the text and the notice each log one, so the sender is checked
  // before the message kind. The reaction logs none.
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       "matrix sync: dropping message from unlisted sender @mallory:evil.org"),
            2);
}

TEST_F(SyncerTest, WatchedRoomsComeFromStartInvitesAndAddRoom) {
  hs_.addJoinedRoom("!before:x");
  hs_.invite("!invited:x");
  hs_.invite("!refused:x");
  hs_.refuseJoin("!refused:x");
  hs_.start();
  auto c = config();
  // With watchAll off, the set of watched rooms decides what is delivered, and shouldProcess()
  // exposes that decision.
  c.watchAll = false;
  runAndEnterLoop(std::move(c));
  EXPECT_TRUE(syncer_->shouldProcess("!before:x"));
  EXPECT_TRUE(syncer_->shouldProcess("!invited:x"));
  EXPECT_FALSE(syncer_->shouldProcess("!refused:x"));

  // Rooms the account joins after the start (through another client) are
  // not watched unless added.
  hs_.addJoinedRoom("!other:x");
  hs_.addJoinedRoom("!later:x");
  // The loop watches a room added from another thread from the next answer on.
  std::thread([this] { syncer_->AddRoom("!later:x"); syncer_->AddRoom(""); }).join();
  // An empty room id is ignored rather than stored.
  EXPECT_FALSE(syncer_->shouldProcess(""));
  hs_.invite("!new:x");
  // The invite must have been picked up before messages are posted to the new room.
  waitForLog("matrix sync: accepting invite to !new:x");
  hs_.postText("!other:x", kAlice, "unwatched");
  hs_.postText("!before:x", kAlice, "in before");
  hs_.postText("!invited:x", kAlice, "in invited");
  hs_.postText("!later:x", kAlice, "in later");
  hs_.postText("!new:x", kAlice, "in new");

  waitForBody("in new");
  // An answer is handled whole before the next: once a later message is in,
  // the unwatched room's message has had every chance to be delivered.
  hs_.postText("!before:x", kAlice, "last");
  auto got = waitForBody("last");
  EXPECT_EQ(got, (std::vector<Delivered>{{"!before:x", kAlice, "in before"},
                                         {"!invited:x", kAlice, "in invited"},
                                         {"!later:x", kAlice, "in later"},
                                         {"!new:x", kAlice, "in new"},
                                         {"!before:x", kAlice, "last"}}));
  auto lines = logs();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "matrix sync: accepting pending invite to !invited:x"), lines.end());
  // A refused join is logged and the start continues. The room id appears as it is in the first
  // part of the line and with "!" written as %21 in the request path.
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "matrix sync: join !refused:x failed: Matrix POST /_matrix/client/v3/join/%21refused:x: "
                      "HTTP 403: {\"errcode\":\"M_FORBIDDEN\",\"error\":\"You are not invited to this room.\"}"),
            lines.end());
  // Pending invites are handled before the loop begins.
  auto entering = std::find(lines.begin(), lines.end(), "matrix sync: initial sync complete, entering loop");
  EXPECT_LT(std::find(lines.begin(), lines.end(), "matrix sync: accepting pending invite to !invited:x"), entering);
  // Messages from an unwatched room are dropped without a log line.
  for (const auto& line : lines) EXPECT_EQ(line.find("!other:x"), std::string::npos) << line;
  // Being joined and being watched are separate: !other:x is joined but was never delivered from,
  // and !refused:x is missing because its join failed.
  EXPECT_EQ(hs_.joinedRooms(), (std::set<std::string>{"!before:x", "!invited:x", "!later:x", "!new:x", "!other:x"}));
}

TEST_F(SyncerTest, AFailedSyncIsRetriedFromTheSamePosition) {
  struct Case {
    SyncFault fault;
    std::string logPrefix;
  };
  hs_.addJoinedRoom("!r:x");
  hs_.start();
  auto c = config();
  c.watchAll = true;
  runAndEnterLoop(std::move(c));
  // Only the stable start of each line is given. The parser's own words and the position after
  // "since=" are left open, and the common ending is checked separately below.
  const Case cases[] = {
      {SyncFault::Status502, "matrix sync: sync error: Matrix GET /_matrix/client/v3/sync: HTTP 502: "
                             "<html>502 Bad Gateway</html> \u2014 retrying in 5s"},
      {SyncFault::Garbage, "matrix sync: sync error: parsing sync response: "},
      {SyncFault::CutShort, "matrix sync: sync error: Get \"" + hs_.baseURL() + "/_matrix/client/v3/sync?since="},
  };
  int round = 0;
  for (const auto& tc : cases) {
    ++round;
    // The pending long poll answers with this message; the next request fails.
    size_t before = hs_.syncRequests().size();
    // Set before the message is posted: the post releases the pending poll, and the request right
    // after it must already meet the fault.
    hs_.failNextSyncs(tc.fault);
    hs_.postText("!r:x", kAlice, "before " + std::to_string(round));
    // In round 1 the count is 2, the initial sync at index 0 and the pending poll at index 1. The
    // failing request is then index 2 and its retry index 3, so four requests are awaited.
    auto syncs = hs_.waitForSyncs(before + 2);
    ASSERT_GE(syncs.size(), before + 2);
    // Posted once the retry has reached the server, so this message shows that the loop still
    // works after the fault.
    hs_.postText("!r:x", kAlice, "after " + std::to_string(round));
    waitForBody("after " + std::to_string(round));
    syncs = hs_.syncRequests();
    // The query carries the position, so equal queries mean that the failed answer did not move
    // it.
    EXPECT_EQ(syncs[before].query, syncs[before + 1].query) << "the retry kept the position";
    auto lines = logs();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.rfind(tc.logPrefix, 0) == 0 && l.ends_with(" \u2014 retrying in 5s");
    })) << tc.logPrefix;
  }
  std::vector<std::string> bodies;
  for (const auto& d : waitForBody("after 3")) bodies.push_back(d.body);
  // Each message appears once and in order over all three faults, so retrying neither loses nor
  // repeats one.
  EXPECT_EQ(bodies, (std::vector<std::string>{"before 1", "after 1", "before 2", "after 2", "before 3", "after 3"}));
  // The failed requests carried the access token, which must not leak into the logged errors.
  for (const auto& line : logs()) EXPECT_EQ(line.find(kBotToken), std::string::npos) << line;
}

TEST_F(SyncerTest, CancellingWhileWaitingToRetryEndsRunAtOnce) {
  hs_.addJoinedRoom("!r:x");
  hs_.start();
  auto c = config();
  c.mxid = kBot;
  // Far longer than the test can wait, so Run can return in time only if the stop interrupts the
  // pause.
  c.retryDelay = 24h;
  runAndEnterLoop(std::move(c));
  hs_.failNextSyncs(SyncFault::Status502, 1);
  hs_.postText("!r:x", kAlice, "wake the first long poll");
  // Initial sync, first long poll, and the request that fails.
  hs_.waitForSyncs(3);
  std::unique_lock<std::mutex> lock(mu_);
  // The third line is the sync error, after "running as" and "initial sync complete". Once it is
  // there, the loop is at its retry pause.
  cv_.wait_for(lock, 10s, [&] { return logs_.size() >= 3; });
  // Released before finish(), because the loop's callbacks need mu_ and could otherwise never let
  // Run return.
  lock.unlock();
  loop_.request_stop();
  // An empty error: being stopped is a normal end, not a failure.
  EXPECT_FALSE(finish());
  EXPECT_EQ(hs_.syncRequests().size(), 3u);
}

TEST_F(SyncerTest, CancellingDuringALongPollDeliversItsAnswerThenEnds) {
  hs_.addJoinedRoom("!r:x");
  hs_.start();
  auto c = config();
  c.watchAll = true;
  runAndEnterLoop(std::move(c));
  // The stop comes first and the message second, so the poll's answer arrives when the loop has
  // already been told to end.
  loop_.request_stop();
  hs_.postText("!r:x", kAlice, "answered after the stop");
  EXPECT_FALSE(finish());
  EXPECT_EQ(waitForBody("answered after the stop"),
            (std::vector<Delivered>{{"!r:x", kAlice, "answered after the stop"}}));
  // The two are the initial sync and the poll that was held during the stop.
  EXPECT_EQ(hs_.syncRequests().size(), 2u) << "no request after the cancellation";
}

TEST_F(SyncerTest, PresetIdentitySkipsWhoamiAndDecidesWhatIsOwn) {
  hs_.addJoinedRoom("!r:x");
  hs_.start();
  auto c = config();
  c.watchAll = true;
  c.mxid = kAlice;  // preset: the account's messages count as someone else's
  runAndEnterLoop(std::move(c));
  hs_.postText("!r:x", kAlice, "own by preset");
  hs_.postText("!r:x", kBot, "from the bot");
  // The bot's message is delivered and Alice's is not, the reverse of the usual case, although the
  // token belongs to the bot.
  EXPECT_EQ(waitForBody("from the bot"), (std::vector<Delivered>{{"!r:x", kBot, "from the bot"}}));
  EXPECT_TRUE(hs_.server().requestsTo("/_matrix/client/v3/account/whoami").empty());
  EXPECT_EQ(logs().at(0), "matrix sync: running as @alice:example.org");
}

TEST_F(SyncerTest, ARefusedTokenEndsRunAtStart) {
  hs_.start();
  auto c = config();
  // Replaces only the client; the callbacks and the other settings from config() stay.
  c.client = newMatrixSyncClient(hs_.baseURL(), "wrong-token");
  run(std::move(c));
  Error err = finish();
  // Unlike a connection failure, a 401 ends Run with an error even though retrying costs no delay
  // here.
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(),
            "whoami: Matrix GET /_matrix/client/v3/account/whoami: HTTP 401: "
            "{\"errcode\":\"M_UNKNOWN_TOKEN\",\"error\":\"Invalid access token passed.\"}");
}

// A token refused at the first sync (whoami skipped by a preset identity) or
// revoked later ends the loop with one error, without retrying.
TEST_F(SyncerTest, ARefusedTokenEndsRunWhereverItIsRefused) {
  hs_.start();
  auto c = config();
  // Skips whoami, so the initial sync is the first request to meet the refusal.
  c.mxid = kBot;
  c.client = newMatrixSyncClient(hs_.baseURL(), "wrong-token");
  run(std::move(c));
  Error err = finish();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(),
            "initial sync: the homeserver refused the access token; the loop stops until it is replaced and the "
            "service restarted: Matrix GET /_matrix/client/v3/sync: HTTP 401: "
            "{\"errcode\":\"M_UNKNOWN_TOKEN\",\"error\":\"Invalid access token passed.\"}");
  EXPECT_EQ(hs_.server().requestsTo("/_matrix/client/v3/sync").size(), 1u);  // asked once, not retried
}

TEST_F(SyncerTest, ATokenRevokedWhileSyncingEndsRun) {
  hs_.addJoinedRoom("!r:x");
  hs_.start();
  auto c = config();
  c.mxid = kBot;
  c.watchAll = true;
  runAndEnterLoop(std::move(c));
  const size_t before = hs_.syncRequests().size();
  // The long poll in progress answers with the message; the next is refused.
  hs_.failNextSyncs(SyncFault::TokenRevoked, 1);
  hs_.postText("!r:x", kAlice, "last one");
  // The answer received before the refusal is still delivered.
  EXPECT_EQ(waitForBody("last one"), (std::vector<Delivered>{{"!r:x", kAlice, "last one"}}));
  Error err = finish();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("sync: the homeserver refused the access token; the loop stops", 0), 0u)
      << err.message();
  // The count before is 2 and the refused request is the third. The limit of 4 is broken as soon
  // as retries go on.
  EXPECT_LE(hs_.syncRequests().size(), before + 2);
}

TEST_F(SyncerTest, AFailedInitialSyncIsRetriedLikeAnyOther) {
  hs_.addJoinedRoom("!r:x");
  // Set before start(), so the first two initial syncs fail and the third succeeds.
  hs_.failNextSyncs(SyncFault::Status502, 2);
  hs_.start();
  auto c = config();
  c.mxid = kBot;
  runAndEnterLoop(std::move(c));
  hs_.postText("!r:x", kAlice, "after the retries");
  EXPECT_EQ(waitForBody("after the retries"), (std::vector<Delivered>{{"!r:x", kAlice, "after the retries"}}));
  auto syncs = hs_.syncRequests();
  // Three initial attempts and the first long poll.
  ASSERT_GE(syncs.size(), 4u);
  // No "since" in the query: a failed initial sync leaves no position to continue from.
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(syncs[i].query, "timeout=60000") << i;  // initial, three times
  // Index 0 is the "running as" line, which a preset identity logs too.
  EXPECT_EQ(logs().at(1),
            "matrix sync: initial sync error: Matrix GET /_matrix/client/v3/sync: HTTP 502: "
            "<html>502 Bad Gateway</html> \u2014 retrying in 5s");
}

TEST_F(SyncerTest, AHomeserverDownAtStartIsWaitedFor) {
  // Nothing listens on this port yet. The server is started on the same number later, so the
  // client's address stays valid.
  const int port = testing::unusedPort();
  auto c = config();
  c.client = newMatrixSyncClient("http://127.0.0.1:" + std::to_string(port), kBotToken);
  // A refused connection fails at once, and a small pause keeps the loop from spinning until the
  // server is up.
  c.retryDelay = 20ms;
  c.watchAll = true;
  run(std::move(c));
  // The match ends before the system's own error text, which differs between platforms.
  waitForLogStarting("matrix sync: whoami error: Get \"http://127.0.0.1:" + std::to_string(port) +
                     "/_matrix/client/v3/account/whoami\": ");
  hs_.addJoinedRoom("!r:x");
  hs_.start(port);
  waitForLog("matrix sync: initial sync complete, entering loop");
  hs_.postText("!r:x", kAlice, "now up");
  EXPECT_EQ(waitForBody("now up"), (std::vector<Delivered>{{"!r:x", kAlice, "now up"}}));
}

TEST_F(SyncerTest, StopEndsTheStartUpRetries) {
  auto c = config();
  c.client = newMatrixSyncClient("http://127.0.0.1:" + std::to_string(testing::unusedPort()), kBotToken);
  // An hour's pause: without the stop interrupting it, finish() would run into its time limit.
  c.retryDelay = 1h;
  run(std::move(c));
  {
    // The block releases the lock before finish(), since the loop may need it to end.
    std::unique_lock<std::mutex> lock(mu_);
    ASSERT_TRUE(cv_.wait_for(lock, 10s, [&] { return !logs_.empty(); }));
    EXPECT_EQ(logs_.front().rfind("matrix sync: whoami error: ", 0), 0u) << logs_.front();
  }
  loop_.request_stop();
  EXPECT_FALSE(finish());
}

// A hostile homeserver: an answer without a position is a failed sync (no
// fresh initial sync whose timeline would be delivered again), an answer
// past the size bound is cut off, and content nested beyond any stack is
// skipped without harm. Each is retried with the same position, so the
// messages around it arrive exactly once.
TEST_F(SyncerTest, HostileAnswersFailOrAreSkippedAndNothingIsReplayed) {
  hs_.addJoinedRoom("!r:x");
  hs_.start();
  // Short polls keep requests coming without new messages, so a fault is met soon even when the
  // loop has already fetched both messages around it.
  auto c = config(50ms);
  c.watchAll = true;
  runAndEnterLoop(std::move(c));
  // Counts the rounds and numbers their messages. Three faults give "before 0", "after 0" and so
  // on up to "after 2".
  int expected = 0;
  for (SyncFault fault : {SyncFault::NoNextBatch, SyncFault::Huge, SyncFault::DeepContent}) {
    hs_.postText("!r:x", kAlice, "before " + std::to_string(expected));
    hs_.failNextSyncs(fault);
    hs_.postText("!r:x", kAlice, "after " + std::to_string(expected));
    waitForBody("after " + std::to_string(expected));
    ++expected;
  }
  // A final message after the last fault, so a replay of earlier ones would have shown up in the
  // list by then.
  hs_.postText("!r:x", kAlice, "last");
  auto got = waitForBody("last");
  std::vector<Delivered> want;
  for (int i = 0; i < expected; ++i) {
    want.push_back({"!r:x", kAlice, "before " + std::to_string(i)});
    want.push_back({"!r:x", kAlice, "after " + std::to_string(i)});
  }
  want.push_back({"!r:x", kAlice, "last"});
  EXPECT_EQ(got, want);
  auto syncs = hs_.syncRequests();
  // Starts at 1 because request 0 is the initial sync, the one request that rightly has no
  // position.
  for (size_t i = 1; i < syncs.size(); ++i) {
    EXPECT_NE(syncs[i].query.find("since="), std::string::npos) << "a second initial sync: " << syncs[i].query;
  }
  auto lines = logs();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "matrix sync: sync error: parsing sync response: no next_batch in the answer \u2014 retrying in 5s"),
            lines.end());
  // The bound is 32 MiB, 32 * 1024 * 1024 bytes. The error must come from it and not from a failed
  // parse.
  EXPECT_NE(std::find_if(lines.begin(), lines.end(),
                         [](const std::string& l) { return l.find("response body exceeds 33554432 bytes") != std::string::npos; }),
            lines.end());
}

TEST_F(SyncerTest, WatchedRoomsAreBoundedInNumberAndLength) {
  // Used without Run and without a started server, as the bookkeeping of rooms needs neither.
  MatrixSyncer syncer(config());
  // With the "!" this id is exactly kMaxRoomIDBytes long and is accepted; the next is one byte
  // longer and is ignored.
  syncer.AddRoom("!" + std::string(MatrixSyncer::kMaxRoomIDBytes - 1, 'a'));
  syncer.AddRoom("!" + std::string(MatrixSyncer::kMaxRoomIDBytes, 'b'));
  EXPECT_TRUE(syncer.shouldProcess("!" + std::string(MatrixSyncer::kMaxRoomIDBytes - 1, 'a')));
  EXPECT_FALSE(syncer.shouldProcess("!" + std::string(MatrixSyncer::kMaxRoomIDBytes, 'b')));

  // Together with the long id this makes one room more than the limit, so exactly one has to go.
  for (size_t i = 0; i < MatrixSyncer::kMaxWatchedRooms; ++i) syncer.AddRoom("!room" + std::to_string(i) + ":x");
  // The long one was the oldest: the thousandth room pushed it out.
  EXPECT_FALSE(syncer.shouldProcess("!" + std::string(MatrixSyncer::kMaxRoomIDBytes - 1, 'a')));
  syncer.AddRoom("!room0:x");  // added again: now the newest
  syncer.AddRoom("!new:x");    // pushes out the oldest, !room1:x
  EXPECT_TRUE(syncer.shouldProcess("!room0:x"));
  EXPECT_FALSE(syncer.shouldProcess("!room1:x"));
  // Still watched, so adding !room0:x again took no extra place and !new:x pushed out a single
  // room.
  EXPECT_TRUE(syncer.shouldProcess("!room2:x"));
  EXPECT_TRUE(syncer.shouldProcess("!new:x"));
}

// Resumed from a kept position, the loop delivers what came since (with the
// events' ids) and reports each new position; a message older than the
// maximum age is logged and not delivered.
TEST_F(SyncerTest, ResumesFromAKeptPositionAndSkipsMessagesOlderThanTheMaximumAge) {
  hs_.addJoinedRoom("!r:x");
  hs_.start();
  // 25 hours are 90,000,000 ms, one hour past the 24-hour maximum age set below.
  const std::string olderThanADay = std::to_string(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count() - 25 * 3600 * 1000);
  const std::string stale = hs_.postEvent("!r:x", kAlice, "m.room.message", {{"msgtype", "m.text"}, {"body", "stale"}},
                                          std::stoll(olderThanADay));
  const std::string fresh = hs_.postText("!r:x", kAlice, "fresh");
  auto c = config();
  c.watchAll = true;
  c.since = "s0";  // a position from before both
  c.maxAge = 24h;
  // Shared with the callbacks, which the fixture's end still calls.
  auto ids = std::make_shared<std::vector<std::string>>();
  auto positions = std::make_shared<std::vector<std::string>>();
  // This callback receives the whole message, from which the event id is kept to tell which of the
  // two was delivered.
  c.onEvent = [this, ids](const MatrixMessage& m) {
    std::lock_guard<std::mutex> lock(mu_);
    ids->push_back(m.eventID);
    messages_.push_back({m.roomID, m.sender, m.body});
    cv_.notify_all();
  };
  c.onPosition = [this, positions](const std::string& p) {
    std::lock_guard<std::mutex> lock(mu_);
    positions->push_back(p);
    cv_.notify_all();
  };
  // Not runAndEnterLoop(), which waits for an initial sync that a kept position makes unnecessary.
  run(std::move(c));
  auto got = waitForBody("fresh");
  // The log line names the event by its id, which shows that the stale message was seen and
  // skipped, not missed.
  waitForLogStarting("matrix sync: not acting on message " + stale);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body, "fresh");
  // The callbacks still write ids and positions under mu_, so reading them needs the lock. The
  // wait below gives it up while it sleeps.
  std::unique_lock<std::mutex> lock(mu_);
  EXPECT_EQ(*ids, std::vector<std::string>{fresh});
  // Reported once the answer that carried it has been delivered.
  EXPECT_TRUE(cv_.wait_for(lock, 10s, [&] { return !positions->empty(); }));
  // No initial sync: the first request already asks from the kept position.
  auto syncs = hs_.syncRequests();
  ASSERT_FALSE(syncs.empty());
  EXPECT_NE(syncs[0].query.find("since=s0"), std::string::npos) << syncs[0].query;
}

// A kept position the homeserver does not know (it was reset) is given up
// for a fresh start instead of being retried forever.
TEST_F(SyncerTest, AKeptPositionTheHomeserverRefusesIsGivenUpForAFreshStart) {
  hs_.addJoinedRoom("!r:x");
  hs_.start();
  auto c = config();
  c.watchAll = true;
  c.since = "s999";  // beyond the stand-in's log: "Invalid stream token"
  // The usual start helper does not fit, as the refused request already counts as one sync.
  run(std::move(c));
  waitForLogStarting("matrix sync: the kept position was refused");
  // The refused request, the fresh initial sync and the first long poll. A message posted after
  // these arrives in the loop, not before the new starting position.
  hs_.waitForSyncs(3);
  hs_.postText("!r:x", kAlice, "after the fresh start");
  EXPECT_EQ(waitForBody("after the fresh start").size(), 1u);
}

}  // namespace
}  // namespace tovan::matrix
