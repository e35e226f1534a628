// `dispatcher run` in-process: start-up order and failures, registration,
// refresh, shutdown, and the bounds on relay calls.
#include "dispatcher/run_command.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "dispatcher/shutdown_signal.h"
#include "identity/slot.h"
#include "support/scoped_env.h"
#include "fixtures.h"

namespace tovan::dispatcher::test {
namespace {

using namespace std::chrono_literals;

class RunCommandTest : public ::testing::Test {
 protected:
  RunCommandTest() {
    env.set("HOME", home.str()).unset("FORGEJO_TOKEN").unset("MATRIX_BOT_TOKEN").unset("MATRIX_SYNC_TOKEN");
    relay.on("*", "/register", StandInServer::reply(200, ""));
    relay.start();
    forge.server.on("GET", "/api/v1/user", StandInServer::reply(200, R"({"login":"tovan-bot"})"));
    options.repo = "o/r";
    options.relay = relay.baseURL();
    options.port = tovan::testing::unusedPort();
    options.slots = {slot.name() + "=" + slot.server.baseURL()};
    options.forgejoURL = forge.server.baseURL();
    options.forgejoToken = "dispatcher-secret";
    options.stateFile = home.file("state.json");
    seams.relayRefresh = 1h;
    seams.relayStartTimeout = 2s;
    seams.relayStopTimeout = 2s;
    seams.shutdown = &shutdown;
    seams.onServing = [this](Dispatcher&, int port) { serving.set_value(port); };
  }

  // Runs the command on a thread; returns its future result.
  std::future<Error> start() {
    return std::async(std::launch::async, [this] { return runDispatcher(options, seams); });
  }
  std::string wakeupURL() const { return "http://" + *lanIP() + ":" + std::to_string(options.port) + "/wakeup"; }

  LogCapture log;
  tovan::testing::TempDir home;
  tovan::testing::ScopedEnv env;
  StandInServer relay;
  StandInForgejo forge;
  StandInSlot slot{"slot-1"};
  RunOptions options;
  RunSeams seams = RunSeams::defaults();
  ShutdownSignal shutdown;
  std::promise<int> serving;
};

TEST_F(RunCommandTest, StartUpFailuresComeBeforeAnyRegistration) {
  struct Case {
    std::function<void(RunOptions&)> change;
    std::string message;
  } cases[] = {
      {[](RunOptions& o) { o.slots = {}; }, "at least one --slot is required"},
      {[](RunOptions& o) { o.slots = {"slot-1"}; }, R"(invalid --slot "slot-1": expected name=URL)"},
      {[](RunOptions& o) { o.slotTokens = {"slot-7=secret"}; }, R"(--slot-token "slot-7": no --slot named "slot-7")"},
      {[](RunOptions& o) { o.forgejoToken = ""; },
       "no Forgejo token: no token found; set FORGEJO_TOKEN or configure tea (set --forgejo-token or "
       "FORGEJO_TOKEN, or configure tea)"},
  };
  const RunOptions base = options;
  for (auto& c : cases) {
    options = base;
    c.change(options);
    Error err = runDispatcher(options, seams);
    EXPECT_EQ(err.message(), c.message);
  }
  EXPECT_TRUE(relay.requests().empty());
}

TEST_F(RunCommandTest, RegistersServesAndDeregistersOnShutdown) {
  auto result = start();
  ASSERT_EQ(serving.get_future().wait_for(10s), std::future_status::ready);
  auto registered = relay.requests();
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(registered[0].method, "POST");
  EXPECT_EQ(registered[0].body, R"({"repo":"o/r","url":")" + wakeupURL() + R"("})");
  EXPECT_EQ(registered[0].header("Content-Type"), "application/json");
  EXPECT_TRUE(log.has("dispatcher: registered wildcard with relay relay=" + relay.baseURL() +
                      " repo=o/r url=" + wakeupURL()));
  EXPECT_TRUE(log.has("dispatcher: listening on :" + std::to_string(options.port)));
  EXPECT_TRUE(log.has("dispatcher: comments by own accounts never command: tovan-bot"));
  EXPECT_EQ(forge.server.requestsTo("/api/v1/user").at(0).header("Authorization"), "token dispatcher-secret");

  HttpClient client(5s);
  auto health = client.send({"GET", "http://127.0.0.1:" + std::to_string(options.port) + "/healthz", {}, ""});
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);

  shutdown.trigger();
  ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(result.get());
  EXPECT_TRUE(log.has("dispatcher: shutting down..."));
  auto all = relay.requests();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].method, "DELETE");
  EXPECT_EQ(all[1].body, registered[0].body);
  EXPECT_FALSE(client.send({"GET", "http://127.0.0.1:" + std::to_string(options.port) + "/healthz", {}, ""}));
  EXPECT_EQ(log.all().find("dispatcher-secret"), std::string::npos);
}

TEST_F(RunCommandTest, RenewsTheRegistrationAtEveryTick) {
  seams.relayRefresh = 100ms;
  auto result = start();
  ASSERT_EQ(serving.get_future().wait_for(10s), std::future_status::ready);
  relay.waitForRequests(3);
  relay.on("*", "/register", StandInServer::reply(502, "bad gateway"));
  const size_t before = relay.requests().size();
  relay.waitForRequests(before + 1);
  shutdown.trigger();
  EXPECT_FALSE(result.get());
  EXPECT_GE(log.count("dispatcher: relay registration refreshed relay=" + relay.baseURL() + " url=" + wakeupURL()), 2);
  EXPECT_TRUE(log.has("dispatcher: relay re-register failed: relay returned HTTP 502: bad gateway"));
  for (const auto& r : relay.requests()) EXPECT_EQ(r.body, relay.requests()[0].body);
}

TEST_F(RunCommandTest, RelayFailuresAtStartEndTheCommandWithinItsBound) {
  relay.on("*", "/register", StandInServer::reply(404, "not found\n"));
  EXPECT_EQ(runDispatcher(options, seams).message(), "registering with relay: relay returned HTTP 404: not found\n");

  relay.on("*", "/register", relay.hang());
  seams.relayStartTimeout = 300ms;
  auto started = std::chrono::steady_clock::now();
  Error err = runDispatcher(options, seams);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(err.message().rfind("registering with relay: Post \"" + relay.baseURL() + "/register\": ", 0), 0u)
      << err.message();
  relay.release();
}

TEST_F(RunCommandTest, HangingRelayCannotKeepTheProcessAliveAfterShutdown) {
  seams.relayStopTimeout = 300ms;
  auto result = start();
  ASSERT_EQ(serving.get_future().wait_for(10s), std::future_status::ready);
  relay.on("DELETE", "/register", relay.hang());
  shutdown.trigger();
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(result.get());
  EXPECT_TRUE(log.has("dispatcher: deregister failed: "));
  relay.release();
}

TEST_F(RunCommandTest, ListenFailureAfterRegistrationIsReturnedAndLeavesTheRegistration) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<uint16_t>(options.port));
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  Error err = runDispatcher(options, seams);
  ::close(fd);
  EXPECT_EQ(err.message(), "listen tcp 0.0.0.0:" + std::to_string(options.port) + ": bind: address already in use");
  auto requests = relay.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
}

TEST_F(RunCommandTest, FindsTheMatrixBotTokenInTheEnvironmentOrItsFile) {
  forge.acceptComments("o/r", {});
  auto dispatchedBotToken = [&]() -> std::string {
    serving = std::promise<int>();
    ShutdownSignal signal;  // one per run, as in the real command
    seams.shutdown = &signal;
    slot.server.clear();
    auto result = start();
    EXPECT_EQ(serving.get_future().wait_for(10s), std::future_status::ready);
    HttpClient client(5s);
    HttpRequest r{"POST", "http://127.0.0.1:" + std::to_string(options.port) + "/wakeup", {},
                  matrixEvent("hi").toJson()};
    EXPECT_EQ(client.send(r)->status, 200);
    client.send({"POST", "http://127.0.0.1:" + std::to_string(options.port) + "/slot/free", {},
                 R"({"slot":"slot-1"})"});
    signal.trigger();
    EXPECT_FALSE(result.get());
    auto msgs = slot.messages();
    return msgs.empty() || !msgs.back().contains("matrix_bot_token") ? "" : msgs.back()["matrix_bot_token"].get<std::string>();
  };
  options.stateFile = "";
  EXPECT_EQ(dispatchedBotToken(), "");
  std::filesystem::create_directories(home.file(".config/tovan"));
  std::ofstream(home.file(".config/tovan/matrix-bot-token")) << "  from-file\n";
  EXPECT_EQ(dispatchedBotToken(), "from-file");
  env.set("MATRIX_BOT_TOKEN", "from-env");
  EXPECT_EQ(dispatchedBotToken(), "from-env");
  options.matrixBotToken = "from-flag";
  EXPECT_EQ(dispatchedBotToken(), "from-flag");
}

}  // namespace
}  // namespace tovan::dispatcher::test
