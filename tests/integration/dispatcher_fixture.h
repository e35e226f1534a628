// Shared pieces of the end-to-end tests of `tovan dispatcher run`: a
// stand-in relay, Forgejo (HTTPS) and slot listeners, and the command line
// that wires the real binary to them.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/http_client.h"
#include "support/loopback_call.h"
#include "support/run_binary.h"
#include "support/stand_in_server.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace tovan::testing::dispatcher_e2e {

using namespace std::chrono_literals;

// A slot's wakeup listener that confirms its name.
struct SlotListener {
  // Both routes are in place before the server starts, so a slot answers correctly from its first
  // request. The name is pasted into the JSON without escaping: "a" gives {"slot":"a"}, so names
  // must not contain quotes or backslashes.
  explicit SlotListener(std::string slotName) : name(std::move(slotName)) {
    server.on("GET", "/healthz", StandInServer::reply(200, R"({"slot":")" + name + R"("})"));
    server.on("POST", "/wakeup", StandInServer::reply(200, ""));
    server.start();
  }
  // The NAME=URL form that --slot expects, for use after the constructor has started the server.
  std::string flag() const { return name + "=" + server.baseURL(); }
  // Parses each recorded wakeup body anew on every call. A body that is not JSON makes parse
  // throw, which fails the test.
  std::vector<nlohmann::json> messages() const {
    std::vector<nlohmann::json> out;
    for (const auto& r : server.requestsTo("/wakeup")) out.push_back(nlohmann::json::parse(r.body));
    return out;
  }
  std::string name;
  StandInServer server;
};

// The constructor starts the relay and Forgejo; a test then creates its SlotListeners, passes them
// to runArgs() and hands the result to startDispatcher(). After that it sends events with call()
// and reads what arrived from SlotListener::messages(). Events are built by commentEvent(), and
// listComment() makes Forgejo show the matching comment.
class DispatcherE2E : public ::testing::Test {
 protected:
  DispatcherE2E() {
    relay.on("*", "/register", StandInServer::reply(200, ""));
    relay.start();
    forge.on("GET", "/api/v1/user", StandInServer::reply(200, R"({"login":"tovan-bot"})"));
    forge.start();
    // Only picked here; nothing listens on it until the dispatcher is started.
    port = unusedPort();
  }

  // Home and credentials file lie in the temporary directory, and the token variables have no
  // value, so the tokens in use are those a test passes by flag or through extraEnv. The CA file
  // is needed because Forgejo is served over HTTPS.
  std::map<std::string, std::optional<std::string>> environment() const {
    return {{"HOME", home.str()},
            {"FORGEJO_TOKEN", std::nullopt},
            {"MATRIX_BOT_TOKEN", std::nullopt},
            {"MATRIX_SYNC_TOKEN", std::nullopt},
            {"TOVAN_CREDENTIALS_PATH", home.file("credentials.json")},
            {"SSL_CERT_FILE", TestCA::get().caFile()}};
  }

  // Every call names the same port and state file, so a dispatcher started a second time in one
  // test finds the state the first one left.
  std::vector<std::string> runArgs(const std::vector<const SlotListener*>& slots) const {
    std::vector<std::string> args = {"dispatcher",  "run",
                                     "--repo",      "o/r",
                                     "--relay",     relay.baseURL(),
                                     "--port",      std::to_string(port),
                                     "--forgejo-url", forge.baseURL(),
                                     "--forgejo-token", "dispatcher-secret",
                                     "--state-file", stateFile};
    // Adds one --slot pair for each listener, in the given order; an empty list adds none.
    for (const auto* s : slots) {
      args.push_back("--slot");
      args.push_back(s->flag());
    }
    return args;
  }

  // Starts the dispatcher and waits until it answers on its port.
  std::unique_ptr<BackgroundProcess> startDispatcher(std::vector<std::string> args,
                                                     std::map<std::string, std::optional<std::string>> extraEnv = {}) {
    RunOptions options;
    options.env = environment();
    // Applied last, so a test's entry replaces the default of the same name.
    for (auto& [k, v] : extraEnv) options.env[k] = v;
    auto process = startTovan(std::move(args), options);
    // Waits for the log line first and then for a real answer on the port. Both checks are
    // non-fatal: the process is returned even after a failure, and the caller owns it.
    EXPECT_TRUE(process->waitForOutput("dispatcher: listening on :" + std::to_string(port), 20s)) << process->err();
    if (!waitUntilHealthy(client, port, 5s)) ADD_FAILURE() << "dispatcher never answered: " << process->err();
    return process;
  }

  Result<HttpResponse> call(const std::string& method, const std::string& path, const std::string& body = "") const {
    return callLoopback(client, port, method, path, body);
  }

  // Forgejo lists `body` by `user` on `issue` of o/r, under a new ID at each
  // listing (as if written again), so every event sent for it is confirmed.
  void listComment(int issue, const std::string& user, const std::string& body) {
    // The handler keeps copies of `user` and `body`, so the caller's strings may go away, but it
    // uses the fixture through `this` for the ID counter.
    forge.on("GET", "/api/v1/repos/o/r/issues/" + std::to_string(issue) + "/comments",
             [this, user, body](const RecordedRequest&) {
               // Incremented before use, so the first listing shows ID 1, the next ID 2, and so on
               // across all issues.
               nlohmann::json comment = {{"id", ++commentIDs}, {"user", {{"login", user}}}, {"body", body}};
               return StandInResponse{200, {}, nlohmann::json::array({comment}).dump()};
             });
  }

  static std::string commentEvent(int issue, const std::string& comment, const std::string& user = "alice") {
    nlohmann::json evt = {{"event", "issue_comment"}, {"repo", "o/r"},  {"issue", issue},
                          {"title", "Issue"},         {"user", user},   {"comment", comment}};
    return evt.dump();
  }

  TempDir home;
  // Initialised from `home`, so it must stay declared after it.
  std::string stateFile = home.file("state.json");
  StandInServer relay;
  StandInServer forge{Scheme::Https};
  int port = 0;
  HttpClient client{10s};
  // Atomic because the handlers that raise it may run outside the test's own thread.
  std::atomic<int64_t> commentIDs{0};
};

}  // namespace tovan::testing::dispatcher_e2e
