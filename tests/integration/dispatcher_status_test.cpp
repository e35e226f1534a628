// `tovan dispatcher status` against a real dispatcher that restored busy,
// free and queued work from its state file, and against answers that are
// not a dispatcher's.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include "core/duration.h"
#include "core/time.h"
#include "dispatcher_fixture.h"
#include "support/proving_listener.h"

namespace tovan::testing::dispatcher_e2e {
namespace {

// Compares what the status command prints with text built from a known state. A test writes the
// state file, starts the dispatcher on it, waits until the slots have been checked and then runs
// the command as a second process. Times, ports and error details differ from run to run, so they
// are read from the dispatcher's own health answer and placed into the expected text. The state
// must be written before the start, because the dispatcher restores from it then. Other tests use
// listeners with differing names or secrets, or servers that are no dispatcher at all.
class DispatcherStatusTest : public DispatcherE2E {
 protected:
  // tovan-slot-1 busy on o/r#42 since `assignedAt`, with pull request 57;
  // tovan-slot-2 free, owning pull request 12; tovan-slot-3 free. Two
  // requests wait: the free slots' listeners do not answer, so the start-up
  // drain cannot hand them out.
  void writeState() {
    // The temporary stream is destroyed at the end of this statement, so the file is complete and
    // closed before its mode is changed. The year 1 time on the free slots means not assigned and
    // is shown as null in the JSON.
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
    // Both free slots share one URL on which nothing listens, so both are found unreachable and
    // the queue stays as written.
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
    // Returns only when the command has ended, so exit code, stdout and stderr are complete.
    return runTovan(args, options);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port); }

  // `downCell` and `downCell3` are the STATUS of tovan-slot-2 and -3, whose
  // listeners do not answer.
  std::string table(const std::string& busyFor, const std::string& downCell, const std::string& downCell3,
                    const std::string& healthLines) const {
    // The width must be at least the text's length, because the unsigned difference would
    // otherwise wrap to a huge number; the callers take a maximum or pass a text known to fit.
    auto pad = [](const std::string& text, size_t width) { return text + std::string(width - text.size(), ' '); };
    // Six is the length of the heading STATUS. A cell such as "unreachable since 12:34:56" has 26
    // characters and widens the column for every row.
    const size_t w = std::max<size_t>({6, downCell.size(), downCell3.size()});
    return "SLOT          " + pad("STATUS", w) + "  WORK    BUSY FOR  PR\n" +
           "tovan-slot-1  " + pad("busy", w) + "  o/r#42  " + pad(busyFor, std::max<size_t>(8, busyFor.size())) +
           "  #57\n" +
           "tovan-slot-2  " + pad(downCell, w) + "  -       -         #12\n" +
           "tovan-slot-3  " + pad(downCell3, w) + "  -       -         -\n" +
           healthLines +
           "\n"
           "#  WORK    USER   INTENT\n"
           "1  o/r#44  alice  bump the version\n"
           "2  o/r#45  bob    rewrite the release notes so that every change since the la...\n";
  }

  // GET /health once `slot` has been checked.
  nlohmann::json healthOnceChecked(const std::string& slot) {
    nlohmann::json health;
    // Up to 200 rounds with 25ms between them, so about five seconds. If the slot is still
    // unchecked then, the last answer is returned and the caller's own checks fail.
    for (int i = 0; i < 200; ++i) {
      health = nlohmann::json::parse(call("GET", "/health")->body);
      if (health["slots"][slot]["state"] != "unchecked") break;
      std::this_thread::sleep_for(25ms);
    }
    return health;
  }

  // A listener that answers under the name of the busy slot, so that the restored work is kept.
  SlotListener busySlot{"tovan-slot-1"};
  // The port is picked once per test, so the slot arguments and the expected text name the same
  // address.
  std::string closedURL = "http://127.0.0.1:" + std::to_string(unusedPort());
  // Whole seconds, as a fixed point of the table's busy time.
  Time assignedAt = Time::fromUnix(Time::now().unixSeconds() - 3725, 0, 0);
};

// The output without the catch-up line or key, which follow the slots and
// the queue once the dispatcher's first catch-up round has run (shown by the
// catch-up tests).
std::string withoutCatchUp(std::string out) {
  // Removes the line with its newline; an output without the line is left as it is.
  if (auto line = out.find("Catch-up: "); line != std::string::npos) out.erase(line, out.find('\n', line) + 1 - line);
  // Cuts from the comma before the key up to the last closing brace at the start of a line, which
  // ends the document. This works only while the key is the last one.
  if (auto key = out.find(",\n  \"catch_up\": {"); key != std::string::npos) out.erase(key, out.rfind("\n}") - key);
  return out;
}

// "hh:mm:ss" in this host's zone, as the status shows a point of today.
std::string clockOf(const std::string& rfc3339) {
  // An unreadable time gives "?", which makes the comparison fail with a visible difference
  // instead of ending the test program.
  auto t = Time::parseRFC3339(rfc3339);
  if (!t) return "?";
  const Time::Civil c = t->local().civil();
  // Eight characters and the terminator are needed; the rest is spare.
  char text[16];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d", c.hour, c.minute, c.second);
  return text;
}

std::string busySince(Time start) {
  // Both times are taken in whole seconds, so a start 3725 seconds ago gives the duration of 1
  // hour, 2 minutes and 5 seconds.
  return formatDuration(std::chrono::seconds(Time::now().unixSeconds() - start.unixSeconds()));
}

TEST_F(DispatcherStatusTest, ShowsBusyFreeAndQueuedWorkAsTableAndJson) {
  writeState();
  // The dispatcher runs in UTC while clockOf uses this process's zone, so the table has to show
  // the zone of whoever runs the status command, not the dispatcher's.
  auto dispatcher = startDispatcher(slotArgs(), {{"TZ", "UTC"}});
  // The health as the dispatcher lists it: registered at start; the busy
  // slot checked when its work was restored, tovan-slot-2 and tovan-slot-3
  // found down by the start-up drain, which offers the request to every
  // free slot.
  healthOnceChecked("tovan-slot-2");
  // The answer to this second wait is used for both slots, since tovan-slot-2 had been waited for
  // just before.
  auto health = healthOnceChecked("tovan-slot-3");
  // Asserted before the fields are read, because the expected text below is built from the details
  // of a failed check.
  ASSERT_EQ(health["slots"]["tovan-slot-2"]["state"], "unreachable");
  ASSERT_EQ(health["slots"]["tovan-slot-3"]["state"], "unreachable");
  const std::string down3Since = health["slots"]["tovan-slot-3"]["since"];
  const std::string down3Detail = health["slots"]["tovan-slot-3"]["detail"];
  const std::string downCell3 = "unreachable since " + clockOf(down3Since);
  const std::string downSince = health["slots"]["tovan-slot-2"]["since"];
  const std::string downDetail = health["slots"]["tovan-slot-2"]["detail"];
  // Only the beginning is fixed; what follows is the reason the connection failed.
  EXPECT_EQ(downDetail.rfind("healthz unreachable: Get \"" + closedURL + "/healthz\": ", 0), 0u) << downDetail;
  const std::string downCell = "unreachable since " + clockOf(downSince);
  const std::string registeredAt = health["relay"]["registered_at"];
  const std::string renewsAt = health["relay"]["renews_at"];
  const std::string checkedAt = health["slots"]["tovan-slot-1"]["checked_at"];
  const std::string healthLines = "Relay: registered with " + relay.baseURL() + " at " + clockOf(registeredAt) +
                                  ", renews at " + clockOf(renewsAt) + "\nOwn logins: known (tovan-bot)\n";

  // The busy time goes on while the command runs, so it is taken before and after the run and
  // either value is accepted.
  std::string before = busySince(assignedAt);
  // The trailing slash must not end up doubled in the request paths. At 80 columns the second
  // queue row has 18 characters before the intent, which leaves 62: 59 of the text and three dots.
  RunResult r = status({"--dispatcher-url", url() + "/"}, {{"COLUMNS", "80"}});
  std::string after = busySince(assignedAt);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The column is as wide as its widest cell; both sides of a second that
  // passed during the run are right.
  if (withoutCatchUp(r.out) != table(after, downCell, downCell3, healthLines)) {
    // Reached only if the later time did not match; a real difference is then printed against the
    // earlier one.
    EXPECT_EQ(withoutCatchUp(r.out), table(before, downCell, downCell3, healthLines));
  }
  EXPECT_EQ(r.err, "");

  RunResult json = status({"--dispatcher-url", url(), "--json"});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  const std::string busyURL = busySlot.server.baseURL();
  const std::string& closed = closedURL;
  // Comparing the whole text pins key order, indentation and the escaped angle brackets. For each
  // slot "since" and "checked_at" are the same, which holds as long as a slot has been checked
  // just once.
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
      "stop_at": null,
      "health": {
        "state": "ok",
        "since": ")" + checkedAt + R"(",
        "checked_at": ")" + checkedAt + R"(",
        "calls_itself": "",
        "detail": ""
      }
    },
    {
      "name": "tovan-slot-2",
      "status": "free",
      "repo": "",
      "issue": 0,
      "assigned_at": null,
      "opened_pr": 12,
      "url": ")" + closed + R"(",
      "stop_at": null,
      "health": {
        "state": "unreachable",
        "since": ")" + downSince + R"(",
        "checked_at": ")" + downSince + R"(",
        "calls_itself": "",
        "detail": )" + nlohmann::json(downDetail).dump() + R"(
      }
    },
    {
      "name": "tovan-slot-3",
      "status": "free",
      "repo": "",
      "issue": 0,
      "assigned_at": null,
      "opened_pr": 0,
      "url": ")" + closed + R"(",
      "stop_at": null,
      "health": {
        "state": "unreachable",
        "since": ")" + down3Since + R"(",
        "checked_at": ")" + down3Since + R"(",
        "calls_itself": "",
        "detail": )" + nlohmann::json(down3Detail).dump() + R"(
      }
    }
  ],
  "relay": {
    "url": ")" + relay.baseURL() + R"(",
    "registered": true,
    "registered_at": ")" + registeredAt + R"(",
    "renews_at": ")" + renewsAt + R"(",
    "last_error": ""
  },
  "own_logins": {
    "known": true,
    "logins": [
      "tovan-bot"
    ],
    "unknown": []
  }
}
)");
  EXPECT_EQ(dispatcher->stop().exitCode, 0);
}

// With a fleet secret: each slot as its listener last answered the periodic
// check, and the log line of each failed hand-over says what failed.
TEST_F(DispatcherStatusTest, ShowsEachSlotAsItsListenerLastAnsweredAndLogsWhatFailed) {
  const std::string secret = "the-fleet-secret";
  // The first argument is the name the listener gives, the second its secret. The first listener
  // is registered below as tovan-slot-1 but calls itself tovan-slot-2.
  ProvingListener misnamed("tovan-slot-2", secret), otherSecret("tovan-slot-3", "another-secret"),
      noSecret("tovan-slot-4", ""), proven("tovan-slot-5", secret);
  std::vector<std::string> args = runArgs({});
  for (const auto& [name, url] : std::vector<std::pair<std::string, std::string>>{
           {"tovan-slot-1", misnamed.baseURL()}, {"tovan-slot-3", otherSecret.baseURL()},
           {"tovan-slot-4", noSecret.baseURL()}, {"tovan-slot-5", proven.baseURL()},
           {"tovan-slot-6", closedURL}}) {
    args.push_back("--slot");
    args.push_back(name + "=" + url);
  }
  // The dispatcher gets the fleet secret, which makes it ask for a proof, and checks the slots
  // every 100ms so that the test need not wait long.
  auto dispatcher = startDispatcher(args, {{"TOVAN_FLEET_SECRET", secret}, {"TOVAN_TEST_SLOT_CHECK", "100ms"}});
  // No request has come in yet, so only the periodic check can move these slots out of
  // "unchecked".
  for (const char* slot : {"tovan-slot-1", "tovan-slot-3", "tovan-slot-4", "tovan-slot-5", "tovan-slot-6"}) {
    healthOnceChecked(slot);
  }

  struct Row {
    std::string slot, cell, state, callsItself;
  };
  // The order must be that of the slots in the JSON, because the loop uses one index for both. The
  // last cell stops before the time, which is not known here.
  const std::vector<Row> rows = {
      {"tovan-slot-1", "misnamed: calls itself tovan-slot-2", "misnamed", "tovan-slot-2"},
      {"tovan-slot-3", "unproven: listener has another fleet secret", "wrong_secret", ""},
      {"tovan-slot-4", "unproven: listener has no fleet secret", "no_proof", ""},
      {"tovan-slot-5", "free", "ok", ""},
      {"tovan-slot-6", "unreachable since ", "unreachable", ""},
  };
  RunResult table = status({"--dispatcher-url", url()});
  ASSERT_EQ(table.exitCode, 0) << table.err;
  RunResult json = status({"--dispatcher-url", url(), "--json"});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  auto doc = nlohmann::json::parse(json.out);
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.slot);
    // The newline in front ties the match to the start of a row, and the two spaces keep a longer
    // name from matching.
    auto line = table.out.find("\n" + row.slot + "  ");
    ASSERT_NE(line, std::string::npos) << table.out;
    // Skips the newline, the name and the two spaces: 1 + 12 + 2 = 15 characters for
    // "tovan-slot-1". Only as many characters as the expected cell has are compared, so padding or
    // a time after it does not matter.
    EXPECT_EQ(table.out.compare(line + 1 + row.slot.size() + 2, row.cell.size(), row.cell), 0) << table.out;
    EXPECT_EQ(doc["slots"][i]["name"], row.slot);
    EXPECT_EQ(doc["slots"][i]["health"]["state"], row.state);
    EXPECT_EQ(doc["slots"][i]["health"]["calls_itself"], row.callsItself);
  }

  // A request: every slot before the proven one is tried, and refused for
  // what its listener really answered.
  forge.on("GET", "/api/v1/repos/o/r/collaborators/alice/permission",
           StandInServer::reply(200, R"({"permission":"write"})"));
  forge.on("POST", "/api/v1/repos/o/r/issues/7/comments", StandInServer::reply(201, R"({"id":1})"));
  listComment(7, "alice", "/claude fix it");
  ASSERT_EQ(call("POST", "/wakeup", commentEvent(7, "/claude fix it"))->status, 200);
  // Waiting for the assignment first means that the refusals of the slots tried before it are
  // already in the log when they are looked up.
  EXPECT_TRUE(dispatcher->waitForOutput("dispatcher: assigned issue=7 repo=o/r to slot=tovan-slot-5"))
      << dispatcher->err();
  for (const std::string line : {
           "dispatcher: slot tovan-slot-1 identity check failed: identity mismatch: expected \"tovan-slot-1\", got "
           "\"tovan-slot-2\"",
           "dispatcher: slot tovan-slot-3 identity check failed: identity not proven: the listener's proof was made "
           "with another fleet secret",
           "dispatcher: slot tovan-slot-4 identity check failed: identity not proven: the listener answered without a "
           "proof of the fleet secret (it has none)",
       }) {
    EXPECT_NE(dispatcher->err().find(line), std::string::npos) << line << "\n" << dispatcher->err();
  }
  // A listener that fails the identity check must never receive the request itself, only the
  // check.
  EXPECT_EQ(misnamed.server.requestsTo("/wakeup").size(), 0u);
  EXPECT_EQ(proven.server.requestsTo("/wakeup").size(), 1u);
  EXPECT_EQ(dispatcher->stop().exitCode, 0);
}

TEST_F(DispatcherStatusTest, AnUnreachableDispatcherIsAClearError) {
  // No dispatcher is started here; the port is merely one that nothing listens on.
  std::string closed = "http://127.0.0.1:" + std::to_string(unusedPort());
  RunResult r = status({"--dispatcher-url", closed});
  EXPECT_EQ(r.exitCode, 1);
  // Nothing on stdout, so a caller reading the output cannot take a failure for an empty listing.
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("reaching the dispatcher: Get \"" + closed + "/slots\""), std::string::npos) << r.err;
}

TEST_F(DispatcherStatusTest, AnswersThatAreNotADispatchersAreRefused) {
  StandInServer other;
  // Status 200 alone is not enough: the body has to be a slot listing as well.
  other.on("GET", "/slots", StandInServer::reply(200, "<html>it works</html>"));
  other.start();
  StandInServer badQueue;
  // The slot listing is accepted here, so that the command goes on to the queue and fails there.
  badQueue.on("GET", "/slots", StandInServer::reply(200, R"({"queue_length":0,"slots":{}})"));
  badQueue.on("GET", "/queue", StandInServer::reply(200, R"({"queue":[]})"));
  badQueue.start();
  // Has no replies scripted, so it answers "/slots" with 404.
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
    // Both output forms must refuse alike, and neither may print a part of its output before the
    // error is found.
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
