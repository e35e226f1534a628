// The services as systemd supervises them: readiness told through
// NOTIFY_SOCKET only once listening (and registered), a failed registration
// a failed start with nothing told, "STOPPING=1" at SIGTERM; and the log
// lines as the journal receives them.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/http_client.h"
#include "support/loopback_call.h"
#include "support/notify_socket.h"
#include "support/run_binary.h"
#include "support/stand_in_server.h"
#include "support/temp_dir.h"

namespace tovan::testing {
namespace service_readiness {

using namespace std::chrono_literals;

class ReadinessTest : public ::testing::Test {
 protected:
  RunOptions options(std::map<std::string, std::optional<std::string>> extra = {}) const {
    RunOptions o;
    o.env = {{"HOME", home.str()},
             {"NOTIFY_SOCKET", notify.path()},
             {"TOVAN_WEBHOOK_SECRET", "webhook-secret"},
             {"TOVAN_FLEET_SECRET", "fleet-secret-of-readiness"},
             {"FORGEJO_TOKEN", std::nullopt},
             {"MATRIX_BOT_TOKEN", std::nullopt},
             {"MATRIX_SYNC_TOKEN", std::nullopt},
             {"JOURNAL_STREAM", std::nullopt}};
    // Assigned rather than inserted, so that a test's value replaces the default of the same name,
    // as the journal test does with JOURNAL_STREAM.
    for (auto& [k, v] : extra) o.env[k] = v;
    return o;
  }

  std::vector<std::string> listenerArgs(int port) const {
    return {"agent", "wakeup", "--relay", relay.baseURL(), "--repo", "o/r", "--all", "--port", std::to_string(port),
            "--url", "http://127.0.0.1:" + std::to_string(port) + "/wakeup", "--slot", "tovan-slot-1",
            "--log-file", home.file("wakeup.log")};
  }
  // Nothing in the fixture listens at the forge and slot addresses, port 9 on loopback: the
  // readiness test relies on the dispatcher starting without an answer from either.
  std::vector<std::string> dispatcherArgs(int port) const {
    return {"dispatcher", "run", "--repo", "o/r", "--relay", relay.baseURL(), "--port", std::to_string(port),
            "--forgejo-url", "http://127.0.0.1:9", "--forgejo-token", "t", "--state-file", home.file("state.json"),
            "--slot", "tovan-slot-1=http://127.0.0.1:9"};
  }

  // Declared before notify, whose path comes from home.file(): members are built in this order and
  // destroyed in reverse, so the directory outlasts the socket.
  TempDir home;
  NotifySocket notify{home.file("notify.sock")};
  StandInServer relay;
  HttpClient client{5s};
};

TEST_F(ReadinessTest, EachServiceIsReadyOnlyOnceItServesAndIsRegisteredAndSaysWhenItStops) {
  relay.on("*", "/register", StandInServer::reply(200, "{}"));
  relay.start();
  struct Case {
    std::string name;
    std::vector<std::string> args;
    bool registers;
  };
  const int relayPort = unusedPort(), dispatcherPort = unusedPort(), listenerPort = unusedPort();
  const std::vector<std::pair<Case, int>> cases = {
      {{"relay", {"relay", "run", "--port", std::to_string(relayPort), "--state-file", ""}, false}, relayPort},
      {{"dispatcher", dispatcherArgs(dispatcherPort), true}, dispatcherPort},
      {{"listener", listenerArgs(listenerPort), true}, listenerPort},
  };
  for (const auto& [c, port] : cases) {
    SCOPED_TRACE(c.name);
    const size_t registrationsBefore = relay.requestsTo("/register").size();
    auto service = startTovan(c.args, options());
    auto ready = notify.next(20s);
    ASSERT_TRUE(ready) << service->err();
    // rfind with position 0 is a prefix test: the status may go on after the port.
    EXPECT_EQ(ready->rfind("READY=1\nSTATUS=listening on :" + std::to_string(port), 0), 0u) << *ready;
    // Ready means serving, and registered where the service registers.
    auto health = callLoopback(client, port, "GET", "/healthz");
    ASSERT_TRUE(health) << health.error().message();
    EXPECT_EQ(health->status, 200);
    EXPECT_EQ(relay.requestsTo("/register").size(), registrationsBefore + (c.registers ? 1 : 0));
    service->signal(SIGTERM);
    auto stopping = notify.next(20s);
    ASSERT_TRUE(stopping) << service->err();
    EXPECT_EQ(*stopping, "STOPPING=1");
    EXPECT_EQ(service->wait(20s).exitCode, 0) << service->err();
    // The process has already exited, so anything it sent is waiting and a short timeout is
    // enough. STOPPING=1 must be its last message, or the next case would read the leftover as its
    // readiness.
    EXPECT_FALSE(notify.next(50ms));
  }
}

TEST_F(ReadinessTest, AFailedRegistrationFailsTheStartWithoutReadiness) {
  relay.on("*", "/register", StandInServer::reply(500, "relay broken"));
  relay.start();
  for (const auto& args : {dispatcherArgs(unusedPort()), listenerArgs(unusedPort())}) {
    SCOPED_TRACE(args[0]);
    auto service = startTovan(args, options());
    // No signal is sent: the service has to end by itself once the relay has answered 500.
    RunResult r = service->wait(30s);
    EXPECT_NE(r.exitCode, 0) << r.err;
    EXPECT_NE(r.err.find("registering with relay"), std::string::npos) << r.err;
    EXPECT_FALSE(notify.next(50ms));
  }
}

TEST_F(ReadinessTest, UnderTheJournalLinesHaveNoTimeAndTheLevelFlagFilters) {
  relay.start();
  const int port = unusedPort();
  auto journal = startTovan({"relay", "run", "--port", std::to_string(port), "--state-file", ""},
                            options({{"JOURNAL_STREAM", "8:12345"}}));
  ASSERT_TRUE(notify.next(20s)) << journal->err();
  journal->stop();
  // Taken off the socket here, or the second relay's wait for READY=1 below would receive this
  // message instead.
  EXPECT_EQ(notify.next(5s), "STOPPING=1");
  std::istringstream lines(journal->err());
  int count = 0;
  for (std::string line; std::getline(lines, line); ++count) {
    EXPECT_TRUE(line.rfind("info relay: ", 0) == 0 || line.rfind("warn relay: ", 0) == 0) << line;
  }
  // The loop above passes on empty output, so this makes sure that there were lines to check.
  EXPECT_GT(count, 2);
  EXPECT_NE(journal->err().find("info relay: listening on :" + std::to_string(port)), std::string::npos);

  // Reuses the port, which is free again because the first relay has stopped. Without a fleet
  // secret and with open registration the relay has a warning to print, so the level filter is
  // seen to keep something as well as to drop the info lines.
  auto quiet = startTovan({"relay", "run", "--port", std::to_string(port), "--state-file", "", "--log-level", "warn",
                           "--open-registration", "--log-format", "text"},
                          options({{"TOVAN_FLEET_SECRET", std::nullopt}}));
  auto ready = notify.next(20s);
  ASSERT_TRUE(ready) << quiet->err();
  EXPECT_EQ(ready->rfind("READY=1", 0), 0u) << *ready;
  quiet->stop();
  // Only the open registration's warning, with its time.
  EXPECT_EQ(quiet->err().find(" info "), std::string::npos) << quiet->err();
  EXPECT_NE(quiet->err().find("Z warn relay: WARNING: open registration"), std::string::npos) << quiet->err();

  RunResult bad = runTovan({"relay", "run", "--port", "0", "--log-format", "yaml"}, options());
  EXPECT_EQ(bad.exitCode, 1);
  EXPECT_NE(bad.err.find("invalid --log-format \"yaml\": use text or json"), std::string::npos) << bad.err;
}

TEST_F(ReadinessTest, AListenerStartedAsRootInAnotherAccountsWorktreeRefusesAndNamesUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  relay.on("*", "/register", StandInServer::reply(200, "{}"));
  relay.start();
  const std::string worktree = home.file("tovan-slot-7");
  ASSERT_EQ(::mkdir(worktree.c_str(), 0755), 0);
  ASSERT_EQ(::chown(worktree.c_str(), 65534, 65534), 0);
  const std::string wakeupLog = home.file("wakeup-7.log");
  RunOptions o = options();
  o.cwd = worktree;
  RunResult r = runTovan({"agent", "wakeup", "--relay", relay.baseURL(), "--repo", "o/r", "--all", "--port", "0",
                          "--url", "http://127.0.0.1:9/wakeup", "--log-file", wakeupLog},
                         o);
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_NE(r.err.find("refusing to run as root in " + worktree + ", which belongs to "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("(uid 65534): the WAKEUP file must belong to the agent's account"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("systemctl edit tovan-wakeup@7.service, then [Service] User="), std::string::npos) << r.err;
  // The refusal has to come before any side effect: no registration, no log file created, no
  // message to the supervisor.
  EXPECT_TRUE(relay.requestsTo("/register").empty());
  EXPECT_FALSE(std::filesystem::exists(wakeupLog));
  EXPECT_FALSE(notify.next(50ms));

  // The same worktree owned by root: root is its owner, and it starts.
  ASSERT_EQ(::chown(worktree.c_str(), 0, 0), 0);
  // Same arguments and options as the refused run, so the owner of the worktree is the one thing
  // that changed the outcome.
  auto listener = startTovan({"agent", "wakeup", "--relay", relay.baseURL(), "--repo", "o/r", "--all", "--port", "0",
                              "--url", "http://127.0.0.1:9/wakeup", "--log-file", wakeupLog},
                             o);
  auto ready = notify.next(20s);
  ASSERT_TRUE(ready) << listener->err();
  EXPECT_EQ(ready->rfind("READY=1", 0), 0u);
  listener->stop();
}

}  // namespace service_readiness
}  // namespace tovan::testing
