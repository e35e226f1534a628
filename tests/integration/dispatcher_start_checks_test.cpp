// `tovan dispatcher run` refuses at start what would make it report success
// while working wrongly (a port it cannot serve as advertised, slot URLs no
// request could reach, a state file it may neither restore nor replace), takes
// the URL to advertise from --url, and offers a waiting request again once a
// free slot's listener is back.
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "dispatcher_fixture.h"

namespace tovan::testing::dispatcher_e2e {
namespace {

// Replaces the value after `flag` in `args`.
void setFlag(std::vector<std::string>& args, const std::string& flag, const std::string& value) {
  for (size_t i = 0; i + 1 < args.size(); ++i) {
    if (args[i] == flag) {
      args[i + 1] = value;
      return;
    }
  }
  args.push_back(flag);
  args.push_back(value);
}

TEST_F(DispatcherE2E, BadStartInputsFailBeforeAnythingIsRegistered) {
  SlotListener slot("slot-1");
  struct Case {
    std::string flag;  // replaced or added
    std::string value;
    std::string message;
  } cases[] = {
      {"--port", "99999", "invalid --port 99999: must be between 1 and 65535"},
      {"--port", "-1", "invalid --port -1: must be between 1 and 65535"},
      {"--port", "0", "invalid --port 0: must be between 1 and 65535"},
      {"--repo", "tovan", "repository must be owner/name, got \"tovan\""},
      {"--repo", "o/r/x", "repository must be owner/name, got \"o/r/x\""},
      {"--slot", "slot-1=127.0.0.1:19999",
       "invalid --slot \"slot-1=127.0.0.1:19999\": the URL has no scheme (http:// or https://) "
       "(expected name=http://host:port)"},
      {"--slot", "slot-1=ftp://127.0.0.1:19999",
       "invalid --slot \"slot-1=ftp://127.0.0.1:19999\": the URL has the scheme \"ftp\", not http or https "
       "(expected name=http://host:port)"},
      {"--slot", "slot-1=http://", "invalid --slot \"slot-1=http://\": the URL names no host"},
      {"--slot", "slot-1=http:///wakeup", "invalid --slot \"slot-1=http:///wakeup\": the URL names no host"},
      {"--url", "dispatcher.example:18081",
       "invalid --url \"dispatcher.example:18081\": the URL has no scheme (http:// or https://)"},
      {"--url", "ws://dispatcher.example", "invalid --url \"ws://dispatcher.example\": the URL has the scheme \"ws\""},
  };
  RunOptions options;
  options.env = environment();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.flag + " " + c.value);
    auto args = runArgs({&slot});
    setFlag(args, c.flag, c.value);
    RunResult r = runTovan(args, options);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("Error: " + c.message), std::string::npos) << r.err;
  }
  EXPECT_TRUE(relay.requests().empty());
  EXPECT_TRUE(slot.server.requests().empty());
}

// What the relay is told is what is served, and slots are told the same base.
TEST_F(DispatcherE2E, TheURLGivenWithUrlIsRegisteredServedAndSentToSlots) {
  SlotListener slot("slot-1");
  forge.on("GET", "/api/v1/repos/o/r/collaborators/alice/permission",
           StandInServer::reply(200, R"({"permission":"write"})"));
  forge.on("POST", "/api/v1/repos/o/r/issues/5/comments", StandInServer::reply(201, R"({"id":1})"));
  listComment(5, "alice", "/claude go");
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  auto args = runArgs({&slot});
  args.insert(args.end(), {"--url", base + "/"});
  auto dispatcher = startDispatcher(args);

  auto registered = relay.requests();
  ASSERT_EQ(registered.size(), 1u);
  const std::string url = nlohmann::json::parse(registered[0].body).value("url", "");
  EXPECT_EQ(url, base + "/wakeup");
  auto answer = client.send(HttpRequest{"POST", url, {{"Content-Type", "application/json"}}, commentEvent(5, "/claude go")});
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->status, 200);
  auto msgs = slot.messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0]["dispatcher_url"], base);
  EXPECT_EQ(dispatcher->stop(SIGTERM).exitCode, 0);
}

// Without an address other than loopback the error names the way out.
TEST_F(DispatcherE2E, WithoutALanAddressTheErrorSaysToUseUrl) {
  SlotListener slot("slot-1");
  std::vector<std::string> argv = {"unshare", "--net", tovanBinary()};
  for (const auto& a : runArgs({&slot})) argv.push_back(a);
  RunOptions options;
  options.env = environment();
  BackgroundProcess isolated(argv, options);
  RunResult r = isolated.wait(60s);
  if (r.err.find("unshare failed") != std::string::npos) GTEST_SKIP() << "no network namespaces here: " << r.err;
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("Error: detecting LAN IP: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("(give the URL the relay and the slots reach this dispatcher at with --url)"),
            std::string::npos)
      << r.err;
}

TEST_F(DispatcherE2E, AStateFileRefusedForSafetyStopsTheStart) {
  SlotListener slot("slot-1");
  std::ofstream(stateFile) << R"({"slots":{},"queue":null})";
  ASSERT_EQ(::chmod(stateFile.c_str(), 0666), 0);
  RunOptions options;
  options.env = environment();
  RunResult r = runTovan(runArgs({&slot}), options);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("Error: refusing the state file: " + stateFile +
                       " is writable by group or others (mode 0666); make it writable by its owner only "
                       "(chmod go-w " + stateFile + "), or choose another file with --state-file"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(relay.requests().empty());  // never served, never advertised

  // Mended as the message says, the dispatcher starts; the file, which holds
  // comment text and issue titles, is narrowed to its owner with a warning.
  ASSERT_EQ(::chmod(stateFile.c_str(), 0644), 0);
  auto dispatcher = startDispatcher(runArgs({&slot}));
  auto stopped = dispatcher->stop(SIGTERM);
  EXPECT_EQ(stopped.exitCode, 0);
  EXPECT_NE(stopped.err.find("dispatcher: load: warning: the state file holds comment text: " + stateFile +
                             " was readable or writable by group or others (mode 0644); narrowed to 0600"),
            std::string::npos)
      << stopped.err;
  struct stat st {};
  ASSERT_EQ(::stat(stateFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// A state file the dispatcher writes is its owner's alone, whatever the
// file-creation mask allows.
TEST_F(DispatcherE2E, TheStateFileIsWrittenForItsOwnerOnly) {
  SlotListener slot("slot-1");
  std::filesystem::remove(stateFile);
  const mode_t saved = ::umask(022);
  auto dispatcher = startDispatcher(runArgs({&slot}));
  ::umask(saved);
  auto answer = call("POST", "/slot/opened-pr", R"({"slot":"slot-1","pr":5})");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200) << answer->body;
  EXPECT_EQ(dispatcher->stop(SIGTERM).exitCode, 0);
  struct stat st {};
  ASSERT_EQ(::stat(stateFile.c_str(), &st), 0) << stateFile;
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

// A request queued because the only free slot's listener was down is handed
// over once the listener answers again, without any slot reporting done.
TEST_F(DispatcherE2E, AQueuedRequestReachesAFreeSlotWhoseListenerComesBack) {
  std::atomic<bool> up{false};
  StandInServer listener;
  listener.on("GET", "/healthz", [&up](const RecordedRequest&) {
    return up ? StandInResponse{200, {}, R"({"slot":"slot-1"})"} : StandInResponse{503, {}, "starting"};
  });
  listener.on("POST", "/wakeup", StandInServer::reply(200, ""));
  listener.start();
  forge.on("GET", "/api/v1/repos/o/r/collaborators/alice/permission",
           StandInServer::reply(200, R"({"permission":"write"})"));
  forge.on("POST", "/api/v1/repos/o/r/issues/8/comments", StandInServer::reply(201, R"({"id":1})"));
  listComment(8, "alice", "/claude fix it");
  auto args = runArgs({});
  args.insert(args.end(), {"--slot", "slot-1=" + listener.baseURL()});
  auto dispatcher = startDispatcher(args, {{"TOVAN_TEST_QUEUE_RETRY", "200ms"}});

  auto answer = call("POST", "/wakeup", commentEvent(8, "/claude fix it"));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200);
  EXPECT_TRUE(listener.requestsTo("/wakeup").empty());
  auto queued = call("GET", "/queue");
  ASSERT_TRUE(queued);
  EXPECT_NE(queued->body.find("fix it"), std::string::npos) << queued->body;

  up = true;
  ASSERT_TRUE(dispatcher->waitForOutput("dispatcher: queue drain: assigned issue=8 repo=o/r to slot=slot-1", 20s))
      << dispatcher->err();
  auto delivered = listener.requestsTo("/wakeup");
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(delivered[0].body)["intent"], "fix it");
  auto empty = call("GET", "/queue");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->body.find("fix it"), std::string::npos) << empty->body;
  // Busy now: the retry offers nothing more to it.
  auto slots = call("GET", "/slots");
  ASSERT_TRUE(slots);
  EXPECT_NE(slots->body.find(R"("status":"busy","assigned_issue":8)"), std::string::npos) << slots->body;
  EXPECT_EQ(dispatcher->stop(SIGTERM).exitCode, 0);
  EXPECT_EQ(listener.requestsTo("/wakeup").size(), 1u);
}

}  // namespace
}  // namespace tovan::testing::dispatcher_e2e
