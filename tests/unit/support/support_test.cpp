// Tests of the test-support pieces whose faults would mislead other tests:
// the stand-in server's recording and scripting, environment restoring, and
// background child processes.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/http_client.h"
#include "support/run_binary.h"
#include "support/scoped_env.h"
#include "support/stand_in_server.h"
#include "support/temp_dir.h"

namespace tovan::testing {
namespace {

using namespace std::chrono_literals;

// Checks the helpers against real sockets, environment variables, directories and child processes
// rather than mocks. The server tests script routes, start the server, send requests through the
// HTTP client and then read back what was recorded. The process tests start small shell commands
// and compare the output, exit code and signal in the collected result. Time limits bound the
// waits, so a helper that hangs tends to show up as a failed expectation.
Result<HttpResponse> get(const std::string& url, std::chrono::milliseconds timeout = 5s) {
  return HttpClient(timeout).send(HttpRequest{"GET", url, {}, ""});
}

TEST(StandInServer, RecordsRequestsAndAnswersFromRoutes) {
  StandInServer server;
  server.on("POST", "/register", StandInServer::reply(200, "{}"));
  server.on("*", "/healthz", StandInServer::reply(200, "{\"slot\":\"a\"}"));
  server.start();
  // The query carries %41, an encoded "A", so the check on the recorded query below shows that it
  // is kept as sent, not decoded.
  auto posted = HttpClient().send(
      HttpRequest{"POST", server.baseURL() + "/register?x=%41", {{"Content-Type", "application/json"}}, "{\"u\":1}"});
  ASSERT_TRUE(posted.ok()) << posted.error().message();
  EXPECT_EQ(posted->status, 200);
  EXPECT_EQ(posted->header("Content-Type"), "application/json");
  // The path has a route, but for POST only, so the answer is 404. The request is still recorded
  // and is the second of the three awaited below.
  auto wrongMethod = HttpClient().send(HttpRequest{"DELETE", server.baseURL() + "/register", {}, ""});
  ASSERT_TRUE(wrongMethod.ok());
  EXPECT_EQ(wrongMethod->status, 404);
  EXPECT_EQ(get(server.baseURL() + "/healthz")->body, "{\"slot\":\"a\"}");

  auto got = server.waitForRequests(3);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].path, "/register");
  EXPECT_EQ(got[0].query, "x=%41");
  // Sent as Content-Type and looked up in lower case: header names match without regard to case.
  EXPECT_EQ(got[0].header("content-type"), "application/json");
  EXPECT_EQ(got[0].body, "{\"u\":1}");
  EXPECT_LE(got[0].arrival, got[1].arrival);
  EXPECT_EQ(server.requestsTo("/healthz").size(), 1u);
  EXPECT_EQ(server.hostPort(), "127.0.0.1:" + std::to_string(server.port()));
  server.clear();
  EXPECT_TRUE(server.requests().empty());
}

TEST(StandInServer, LaterRouteReplacesEarlierWhileRunning) {
  StandInServer server;
  server.on("GET", "/comment", StandInServer::reply(201, "made"));
  server.start();
  EXPECT_EQ(get(server.baseURL() + "/comment")->status, 201);
  // Same method and path as the first route, so a request sent after this call must get the new
  // answer without a restart.
  server.on("GET", "/comment", StandInServer::reply(403, "refused", "text/plain"));
  auto refused = get(server.baseURL() + "/comment");
  EXPECT_EQ(refused->status, 403);
  EXPECT_EQ(refused->body, "refused");
}

TEST(StandInServer, HangingRoutesHoldOnlyTheirOwnRequests) {
  StandInServer server;
  server.on("GET", "/hang", server.hang());
  server.on("GET", "/quick", StandInServer::reply(204));
  server.start();
  std::vector<std::thread> hung;
  // The 20 s client timeout far exceeds the 3 s allowed for the quick request, so these ten are
  // still waiting when it is sent.
  for (int i = 0; i < 10; ++i) hung.emplace_back([&] { (void)get(server.baseURL() + "/hang", 20s); });
  // Waiting for all ten to be recorded makes sure they occupy the server before the quick request
  // is tried.
  ASSERT_EQ(server.waitForRequests(10).size(), 10u);
  auto quick = get(server.baseURL() + "/quick", 3s);
  ASSERT_TRUE(quick.ok()) << quick.error().message();
  EXPECT_EQ(quick->status, 204);
  server.stop();  // releases the hung requests instead of waiting for them
  // Joined only after the stop; done earlier, this would block until the clients' own 20 s
  // timeouts ran out.
  for (auto& t : hung) t.join();
  EXPECT_FALSE(get(server.baseURL() + "/quick", 1s).ok());  // the port is closed
}

TEST(StandInServer, UnusedPortRefusesConnections) {
  auto res = get("http://127.0.0.1:" + std::to_string(unusedPort()) + "/healthz", 2s);
  EXPECT_FALSE(res.ok());
}

TEST(ScopedEnv, RestoresPreviousValuesAndAbsence) {
  ::setenv("TOVAN_SUPPORT_SET", "before", 1);
  ::unsetenv("TOVAN_SUPPORT_NEW");
  {
    ScopedEnv env;
    // Both variables are changed twice, so restoring must go back to the value from before the
    // first change: "before", not "during", and unset, not "x".
    env.set("TOVAN_SUPPORT_SET", "during").set("TOVAN_SUPPORT_NEW", "x").unset("TOVAN_SUPPORT_SET");
    env.set("TOVAN_SUPPORT_NEW", "y");
    EXPECT_EQ(std::getenv("TOVAN_SUPPORT_SET"), nullptr);
    EXPECT_STREQ(std::getenv("TOVAN_SUPPORT_NEW"), "y");
  }
  EXPECT_STREQ(std::getenv("TOVAN_SUPPORT_SET"), "before");
  EXPECT_EQ(std::getenv("TOVAN_SUPPORT_NEW"), nullptr);
  ::unsetenv("TOVAN_SUPPORT_SET");
}

TEST(TempDir, RemovedWithItsContents) {
  std::filesystem::path kept;
  {
    TempDir dir;
    // The path is copied out because the directory object is gone by the time its removal is
    // checked.
    kept = dir.path();
    std::filesystem::create_directories(dir.path() / "a" / "b");
    std::ofstream(dir.file("a/b/f")) << "x";
    EXPECT_TRUE(std::filesystem::is_directory(kept));
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

TEST(BackgroundProcess, RunsWithEnvironmentDirectoryAndInput) {
  ::setenv("TOVAN_SUPPORT_DROP", "gone?", 1);
  TempDir dir;
  RunOptions options;
  // A value of nullopt removes a variable the child would otherwise inherit from this process.
  options.env = {{"TOVAN_SUPPORT_ADD", "added"}, {"TOVAN_SUPPORT_DROP", std::nullopt}};
  options.cwd = dir.str();
  options.stdinText = "typed input";
  // The shell's ${NAME-unset} gives "unset" only when the variable is absent; an empty value would
  // print nothing. The cat ends only once its input is closed, so the later steps depend on that
  // too.
  BackgroundProcess child(
      {"sh", "-c", "echo \"$TOVAN_SUPPORT_ADD/${TOVAN_SUPPORT_DROP-unset}\"; pwd; cat; echo oops >&2; exit 7"},
      options);
  RunResult r = child.wait();
  ::unsetenv("TOVAN_SUPPORT_DROP");
  EXPECT_EQ(r.out, "added/unset\n" + dir.str() + "\ntyped input");
  EXPECT_EQ(r.err, "oops\n");
  EXPECT_EQ(r.exitCode, 7);
  EXPECT_EQ(r.signal, 0);
  EXPECT_FALSE(r.timedOut);
}

TEST(BackgroundProcess, StopWithSignalAndWaitForOutput) {
  // The trap is set before "ready" is printed, so a signal sent after seeing that word runs the
  // trap. Without this order SIGTERM could end the shell before it can exit with 3.
  BackgroundProcess child({"sh", "-c", "trap 'echo got-term; exit 3' TERM; echo ready; while :; do sleep 0.05; done"});
  ASSERT_TRUE(child.waitForOutput("ready"));
  EXPECT_TRUE(child.running());
  RunResult r = child.stop(SIGTERM);
  EXPECT_EQ(r.exitCode, 3);
  // Output already seen by waitForOutput stays in the final result.
  EXPECT_EQ(r.out, "ready\ngot-term\n");
  EXPECT_FALSE(child.running());
}

TEST(BackgroundProcess, TimeOutKills) {
  BackgroundProcess child({"sleep", "30"});
  RunResult r = child.wait(100ms);
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.signal, SIGKILL);
  // A child ended by a signal has no exit code, so -1 stands in; a normal exit has signal 0
  // instead, as tested above.
  EXPECT_EQ(r.exitCode, -1);
}

TEST(BackgroundProcess, WaitForOutputGivesUpWhenTheProcessEnds) {
  BackgroundProcess child({"sh", "-c", "echo something-else"});
  // The child does print something, so the answer turns on the text not matching, not on silence.
  EXPECT_FALSE(child.waitForOutput("never printed", 10s));
}

}  // namespace
}  // namespace tovan::testing
