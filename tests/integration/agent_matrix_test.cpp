// The wakeup listener's Matrix following, against a stand-in homeserver:
// rooms joined at start, rooms named by posted notifications, invitations,
// the sender policy, and no Matrix at all without a token.
#include <sys/stat.h>

#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent_fixture.h"
#include "core/file.h"
#include "support/matrix_homeserver.h"

namespace tovan::testing::agent_e2e {
namespace {

class ListenerMatrixTest : public ListenerTest {
 protected:
  ListenerMatrixTest() {
    homeserver.addJoinedRoom("!joined:hs.test");
    homeserver.start();
  }

  // The outer key is the slot name. start() runs the listener as "tovan-slot-7", so a token stored
  // under another name is not this listener's. The temporary stream closes at the end of the
  // statement, which leaves the file complete for start().
  void writeCredentials(const std::string& slot, const std::string& token) {
    std::ofstream(home.file("credentials.json"))
        << nlohmann::json{{slot, {{"matrix_token", token}, {"matrix_mxid", "@bot:hs.test"}}}}.dump();
  }

  std::unique_ptr<BackgroundProcess> start(std::vector<std::string> extra) {
    port = unusedPort();
    std::vector<std::string> args = {"agent", "wakeup", "--all", "--slot", "tovan-slot-7", "--port",
                                     std::to_string(port), "--url", wakeupURL(), "--log-file", logFile,
                                     "--relay", relay.baseURL()};
    args.insert(args.end(), extra.begin(), extra.end());
    RunOptions o = options(home.str());
    // The trailing slash makes these tests also cover a homeserver address that ends in one.
    o.env["TOVAN_MATRIX_HOMESERVER"] = homeserver.baseURL() + "/";
    o.env["TOVAN_TEST_MATRIX_LONG_POLL"] = "100ms";
    auto p = startTovan(args, o);
    // This is EXPECT because ASSERT needs a function returning void; a failure is recorded and the
    // process still goes back to the test.
    EXPECT_TRUE(p->waitForOutput("wakeup listener ready on :", 20s)) << p->err();
    return p;
  }

  // Waits until the output file holds `n` lines, and returns them.
  std::vector<std::string> waitForLines(size_t n) {
    std::vector<std::string> out;
    // 400 rounds of 25 ms give about 10 seconds. After that the lines found so far are returned,
    // so callers check the size before indexing.
    for (int i = 0; i < 400; ++i) {
      out.clear();
      auto text = readFile(logFile);
      size_t at = 0;
      while (text && at < text->size()) {
        size_t end = text->find('\n', at);
        out.push_back(text->substr(at, end - at));
        at = end + 1;
      }
      if (out.size() >= n) return out;
      std::this_thread::sleep_for(25ms);
    }
    return out;
  }

  // The user and token must match what writeCredentials() stores for the slot.
  StandInHomeserver homeserver{"@bot:hs.test", "slot-matrix-token"};
};

TEST_F(ListenerMatrixTest, FollowsJoinedRoomsAndRoomsNamedByNotifications) {
  writeCredentials("tovan-slot-7", "slot-matrix-token");
  auto listener = start({"--events", "dispatch"});
  ASSERT_TRUE(listener->waitForOutput("matrix sync: initial sync complete, entering loop", 20s)) << listener->err();
  EXPECT_NE(listener->err().find("matrix sync started as @bot:hs.test\n"), std::string::npos);

  // A joined room is followed, whatever the event filter says.
  homeserver.postText("!joined:hs.test", "@alice:hs.test", "hello <agent>");
  auto lines = waitForLines(1);
  ASSERT_EQ(lines.size(), 1u) << listener->err();
  EXPECT_EQ(lines[0], R"(WAKEUP {"comment":"hello \u003cagent\u003e","event":"matrix_message",)"
                      R"("matrix_room_id":"!joined:hs.test","matrix_source":true,"user":"@alice:hs.test"})");

  // A room joined later is not followed until a notification names it.
  homeserver.addJoinedRoom("!later:hs.test");
  homeserver.postText("!later:hs.test", "@alice:hs.test", "not yet");
  homeserver.postText("!joined:hs.test", "@alice:hs.test", "marker");
  ASSERT_EQ(waitForLines(2).size(), 2u);
  post(R"({"event":"dispatch","intent":"x","matrix_room_id":"!later:hs.test"})");
  homeserver.postText("!later:hs.test", "@alice:hs.test", "now");
  lines = waitForLines(4);
  ASSERT_EQ(lines.size(), 4u) << listener->err();
  EXPECT_NE(lines[2].find("\"intent\":\"x\""), std::string::npos);
  EXPECT_NE(lines[3].find(R"("comment":"now","event":"matrix_message","matrix_room_id":"!later:hs.test")"),
            std::string::npos)
      << lines[3];

  // Without --allow-sender, a sender on another homeserver is dropped.
  homeserver.postText("!joined:hs.test", "@mallory:elsewhere.example", "do evil");
  homeserver.postText("!joined:hs.test", "@alice:hs.test", "last");
  lines = waitForLines(5);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_NE(lines[4].find("\"comment\":\"last\""), std::string::npos);
  EXPECT_NE(listener->err().find("dropping message from @mallory:elsewhere.example"), std::string::npos)
      << listener->err();

  // Matrix messages are buffered for /pending like any notification.
  auto buffered = nlohmann::json::parse(pending());
  ASSERT_EQ(buffered.size(), 5u);
  EXPECT_EQ(buffered[0]["event"], "matrix_message");
  EXPECT_EQ(buffered[2]["intent"], "x");

  // Counted and logged like a notification that came over HTTP, without its text.
  auto metrics = call("GET", "/metrics");
  ASSERT_TRUE(metrics) << metrics.error().message();
  EXPECT_NE(metrics->body.find("tovan_wakeup_notifications_written_total{event=\"matrix_message\"} 4\n"),
            std::string::npos)
      << metrics->body;
  EXPECT_NE(metrics->body.find("tovan_wakeup_notifications_written_total{event=\"dispatch\"} 1\n"),
            std::string::npos)
      << metrics->body;
  const std::string matrixLine = "info wakeup: notification written event=matrix_message from=\"matrix sync\"\n";
  size_t logged = 0;
  for (size_t at = listener->err().find(matrixLine); at != std::string::npos;
       at = listener->err().find(matrixLine, at + 1)) {
    ++logged;
  }
  EXPECT_EQ(logged, 4u) << listener->err();
  EXPECT_EQ(listener->err().find("hello <agent>"), std::string::npos) << listener->err();

  auto result = listener->stop(SIGTERM);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_NE(result.err.find("deregistered\n"), std::string::npos);
}

TEST_F(ListenerMatrixTest, AnAllowlistDecidesWhoIsDelivered) {
  writeCredentials("tovan-slot-7", "slot-matrix-token");
  auto listener = start({"--allow-sender", "@ops:elsewhere.example"});
  ASSERT_TRUE(listener->waitForOutput("entering loop", 20s)) << listener->err();
  homeserver.postText("!joined:hs.test", "@alice:hs.test", "same server, not listed");
  homeserver.postText("!joined:hs.test", "@ops:elsewhere.example", "listed");
  auto lines = waitForLines(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("\"comment\":\"listed\""), std::string::npos);
  EXPECT_TRUE(listener->waitForOutput("matrix sync: dropping message from unlisted sender @alice:hs.test", 10s));
}

// The position is kept in a 0600 file of the slot's own: a restart resumes
// from it (what was posted meanwhile is written), and an event written before
// is not written again, even when the kept position is older than it.
TEST_F(ListenerMatrixTest, APositionKeptAcrossARestartWritesEachMessageOnce) {
  writeCredentials("tovan-slot-7", "slot-matrix-token");
  const std::string positionFile = home.file("matrix-position-tovan-slot-7.json");
  auto listener = start({});
  ASSERT_TRUE(listener->waitForOutput("entering loop", 20s)) << listener->err();
  homeserver.waitForSyncs(2);
  homeserver.postText("!joined:hs.test", "@alice:hs.test", "one");
  ASSERT_EQ(waitForLines(1).size(), 1u) << listener->err();
  homeserver.waitForSyncs(homeserver.syncRequests().size() + 1);
  ASSERT_EQ(listener->stop(SIGTERM).exitCode, 0);
  std::string before;  // the position the first loop request asked from, older than "one"
  for (const auto& r : homeserver.syncRequests()) {
    if (auto at = r.query.find("since="); at != std::string::npos) {
      before = r.query.substr(at + 6, r.query.find('&', at) - at - 6);
      break;
    }
  }
  ASSERT_FALSE(before.empty());
  struct stat st {};
  ASSERT_EQ(::stat(positionFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  homeserver.postText("!joined:hs.test", "@alice:hs.test", "two");
  listener = start({});
  auto lines = waitForLines(2);
  ASSERT_EQ(lines.size(), 2u) << listener->err();
  EXPECT_NE(lines[1].find("\"comment\":\"two\""), std::string::npos) << lines[1];
  EXPECT_TRUE(listener->waitForOutput("matrix sync: resuming from the kept position")) << listener->err();
  homeserver.waitForSyncs(homeserver.syncRequests().size() + 1);
  ASSERT_EQ(listener->stop(SIGTERM).exitCode, 0);

  auto kept = nlohmann::json::parse(*readFile(positionFile));
  kept["next_batch"] = before;
  std::ofstream(positionFile, std::ios::trunc) << kept.dump();
  const size_t syncs = homeserver.syncRequests().size();
  listener = start({});
  ASSERT_TRUE(listener->waitForOutput("entering loop", 20s)) << listener->err();
  homeserver.waitForSyncs(syncs + 3);  // initial, the replayed answer, the next poll
  EXPECT_EQ(waitForLines(2).size(), 2u) << "an event was written twice";  // all lines, once two are there
}

TEST_F(ListenerMatrixTest, NoTokenForTheSlotMeansNoMatrix) {
  writeCredentials("tovan-slot-8", "slot-matrix-token");  // another slot's entry
  auto listener = start({});
  post(R"({"event":"dispatch"})");
  auto result = listener->stop(SIGTERM);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.err.find("matrix"), std::string::npos) << result.err;
  EXPECT_TRUE(homeserver.syncRequests().empty());
}

}  // namespace
}  // namespace tovan::testing::agent_e2e
