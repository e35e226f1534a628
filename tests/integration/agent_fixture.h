// Shared pieces of the tests that run the real `tovan agent wakeup`: a
// stand-in relay, a temporary home, and a listener started on a free port
// and waited for.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/http_client.h"
#include "support/loopback_call.h"
#include "support/run_binary.h"
#include "support/stand_in_relay.h"
#include "support/temp_dir.h"

namespace tovan::testing::agent_e2e {

using namespace std::chrono_literals;

class ListenerTest : public ::testing::Test {
 protected:
  ListenerTest() { relay.start(); }

  RunOptions options(const std::string& cwd = "") const {
    RunOptions o;
    o.env = {{"HOME", home.str()},
             {"TOVAN_CREDENTIALS_PATH", home.file("credentials.json")},
             {"TOVAN_RELAY_URL", relay.baseURL()}};
    if (!cwd.empty()) {
      o.cwd = cwd;
      o.env["PWD"] = cwd;
    }
    return o;
  }

  // `agent wakeup` with the given flags (and --relay), waited for until it serves.
  std::unique_ptr<BackgroundProcess> startListener(std::vector<std::string> flags, const std::string& cwd = "") {
    std::vector<std::string> args = {"agent", "wakeup", "--relay", relay.baseURL()};
    args.insert(args.end(), flags.begin(), flags.end());
    auto process = startTovan(std::move(args), options(cwd));
    EXPECT_TRUE(process->waitForOutput("wakeup listener ready on :", 20s)) << process->err();
    return process;
  }

  // A listener on a free port writing to `logFile`, with the given extra flags.
  std::unique_ptr<BackgroundProcess> startOnFreePort(std::vector<std::string> extra = {}) {
    port = unusedPort();
    std::vector<std::string> flags = {"--all", "--port", std::to_string(port), "--url", wakeupURL(),
                                      "--log-file", logFile};
    flags.insert(flags.end(), extra.begin(), extra.end());
    return startListener(flags);
  }

  std::string wakeupURL() const { return "http://127.0.0.1:" + std::to_string(port) + "/wakeup"; }

  Result<HttpResponse> call(const std::string& method, const std::string& path, const std::string& body = "") const {
    return callLoopback(client, port, method, path, body);
  }

  // POSTs to /wakeup and expects 200.
  void post(const std::string& body) {
    auto r = call("POST", "/wakeup", body);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->status, 200) << r->body;
  }

  std::string pending() {
    auto r = call("GET", "/pending");
    EXPECT_TRUE(r) << r.error().message();
    if (!r) return "";
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("Content-Type"), "application/json");
    return r->body;
  }

  TempDir home;
  std::string logFile = home.file("wakeup.log");
  StandInRelay relay;
  int port = 0;
  HttpClient client{10s};
};

}  // namespace tovan::testing::agent_e2e
