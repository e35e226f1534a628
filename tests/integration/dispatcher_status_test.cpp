// `tovan dispatcher status` against a real dispatcher that restored busy,
// free and queued work from its state file, and against answers that are
// not a dispatcher's.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "core/duration.h"
#include "core/time.h"
#include "dispatcher_fixture.h"

namespace tovan::testing::dispatcher_e2e {
namespace {

class DispatcherStatusTest : public DispatcherE2E {
 protected:
  // tovan-slot-1 busy on o/r#42 since `assignedAt`, with pull request 57;
  // tovan-slot-2 free, owning pull request 12; tovan-slot-3 free. Two
  // requests wait: the free slots' listeners do not answer, so the start-up
  // drain cannot hand them out.
  void writeState() {
    std::ofstream(stateFile) << R"({
  "slots": {
    "tovan-slot-1": {"status": "busy", "assigned_issue": 42, "assigned_repo": "o/r", "assigned_at": ")"
                             << assignedAt.rfc3339Nano() << R"(", "opened_pr": 57},
    "tovan-slot-2": {"status": "free", "assigned_at": "0001-01-01T00:00:00Z", "opened_pr": 12},
    "tovan-slot-3": {"status": "free", "assigned_at": "0001-01-01T00:00:00Z"}
  },
  "queue": [
    {"evt": {"event": "issue_comment", "repo": "o/r", "issue": 44, "user": "alice", "comment": "/claude bump the version"},
     "intent": "bump the version"},
    {"evt": {"event": "issue_comment", "repo": "o/r", "issue": 45, "user": "bob", "comment": "/claude x"},
     "intent": "rewrite the release notes so that every change since the last tag is listed <with> its author"}
  ]
})";
    ::chmod(stateFile.c_str(), 0600);
  }

  // The busy slot's listener answers (a dispatcher frees a busy slot whose
  // listener is gone); the free slots' do not.
  std::vector<std::string> slotArgs() const {
    std::vector<std::string> args = runArgs({&busySlot});
    for (const char* name : {"tovan-slot-2", "tovan-slot-3"}) {
      args.push_back("--slot");
      args.push_back(std::string(name) + "=" + closedURL);
    }
    return args;
  }

  RunResult status(std::vector<std::string> extra, std::map<std::string, std::optional<std::string>> env = {}) {
    std::vector<std::string> args = {"dispatcher", "status"};
    args.insert(args.end(), extra.begin(), extra.end());
    RunOptions options;
    options.env = std::move(env);
    return runTovan(args, options);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }

  std::string table(const std::string& busyFor) const {
    return "SLOT          STATUS  WORK    BUSY FOR  PR\n"
           "tovan-slot-1  busy    o/r#42  " + busyFor + std::string(busyFor.size() < 8 ? 8 - busyFor.size() : 0, ' ') + "  #57\n"
           "tovan-slot-2  free    -       -         #12\n"
           "tovan-slot-3  free    -       -         -\n"
           "\n"
           "#  WORK    USER   INTENT\n"
           "1  o/r#44  alice  bump the version\n"
           "2  o/r#45  bob    rewrite the release notes so that every change since the la...\n";
  }

  SlotListener busySlot{"tovan-slot-1"};
  std::string closedURL = "http://127.0.0.1:" + std::to_string(unusedPort());
  // Whole seconds, as a fixed point of the table's busy time.
  Time assignedAt = Time::fromUnix(Time::now().unixSeconds() - 3725, 0, 0);
};

// The output without the catch-up line or key, which follow the slots and
// the queue once the dispatcher's first catch-up round has run (shown by the
// catch-up tests).
std::string withoutCatchUp(std::string out) {
  if (auto line = out.find("Catch-up: "); line != std::string::npos) out.erase(line, out.find('\n', line) + 1 - line);
  if (auto key = out.find(",\n  \"catch_up\": {"); key != std::string::npos) out.erase(key, out.rfind("\n}") - key);
  return out;
}

std::string busySince(Time start) {
  return formatDuration(std::chrono::seconds(Time::now().unixSeconds() - start.unixSeconds()));
}

TEST_F(DispatcherStatusTest, ShowsBusyFreeAndQueuedWorkAsTableAndJson) {
  writeState();
  auto dispatcher = startDispatcher(slotArgs(), {{"TZ", "UTC"}});

  std::string before = busySince(assignedAt);
  RunResult r = status({"--dispatcher-url", url() + "/"}, {{"COLUMNS", "80"}});
  std::string after = busySince(assignedAt);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The column is as wide as its widest cell; both sides of a second that
  // passed during the run are right.
  if (withoutCatchUp(r.out) != table(after)) {
    EXPECT_EQ(withoutCatchUp(r.out), table(before));
  }
  EXPECT_EQ(r.err, "");

  RunResult json = status({"--dispatcher-url", url(), "--json"});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  const std::string busyURL = busySlot.server.baseURL();
  const std::string& closed = closedURL;
  EXPECT_EQ(withoutCatchUp(json.out), R"({
  "queue": [
    {
      "position": 1,
      "repo": "o/r",
      "issue": 44,
      "user": "alice",
      "intent": "bump the version",
      "event": "issue_comment"
    },
    {
      "position": 2,
      "repo": "o/r",
      "issue": 45,
      "user": "bob",
      "intent": "rewrite the release notes so that every change since the last tag is listed \u003cwith\u003e its author",
      "event": "issue_comment"
    }
  ],
  "slots": [
    {
      "name": "tovan-slot-1",
      "status": "busy",
      "repo": "o/r",
      "issue": 42,
      "assigned_at": ")" + assignedAt.rfc3339Nano() + R"(",
      "opened_pr": 57,
      "url": ")" + busyURL + R"(",
      "stop_at": null
    },
    {
      "name": "tovan-slot-2",
      "status": "free",
      "repo": "",
      "issue": 0,
      "assigned_at": null,
      "opened_pr": 12,
      "url": ")" + closed + R"(",
      "stop_at": null
    },
    {
      "name": "tovan-slot-3",
      "status": "free",
      "repo": "",
      "issue": 0,
      "assigned_at": null,
      "opened_pr": 0,
      "url": ")" + closed + R"(",
      "stop_at": null
    }
  ]
}
)");
  EXPECT_EQ(dispatcher->stop().exitCode, 0);
}

TEST_F(DispatcherStatusTest, AnUnreachableDispatcherIsAClearError) {
  std::string closed = "http://127.0.0.1:" + std::to_string(unusedPort());
  RunResult r = status({"--dispatcher-url", closed});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("reaching the dispatcher: Get \"" + closed + "/slots\""), std::string::npos) << r.err;
}

TEST_F(DispatcherStatusTest, AnswersThatAreNotADispatchersAreRefused) {
  StandInServer other;
  other.on("GET", "/slots", StandInServer::reply(200, "<html>it works</html>"));
  other.start();
  StandInServer badQueue;
  badQueue.on("GET", "/slots", StandInServer::reply(200, R"({"queue_length":0,"slots":{}})"));
  badQueue.on("GET", "/queue", StandInServer::reply(200, R"({"queue":[]})"));
  badQueue.start();
  StandInServer missing;
  missing.start();

  struct Case {
    std::string url;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {other.baseURL(), "reading the slot listing of " + other.baseURL() + "/slots: "},
           {badQueue.baseURL(), "reading the queue listing of " + badQueue.baseURL() + "/queue: "},
           {missing.baseURL(), "dispatcher returned HTTP 404 for /slots: "},
       }) {
    for (bool json : {false, true}) {
      std::vector<std::string> args = {"--dispatcher-url", c.url};
      if (json) args.push_back("--json");
      RunResult r = status(args);
      EXPECT_EQ(r.exitCode, 1) << c.url;
      EXPECT_EQ(r.out, "") << c.url;
      EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
  }
}

}  // namespace
}  // namespace tovan::testing::dispatcher_e2e
