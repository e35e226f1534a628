// `tovan dispatcher run` end to end: the real binary against a stand-in
// relay, an HTTPS stand-in Forgejo and stand-in slot listeners.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <future>
#include <mutex>

#include "dispatcher_fixture.h"

namespace tovan::testing::dispatcher_e2e {
namespace {

TEST_F(DispatcherE2E, RoutesACommentToASlotAcknowledgesItAndDeregistersOnSigterm) {
  SlotListener slot("slot-1");
  forge.on("GET", "/api/v1/repos/o/r/collaborators/alice/permission",
           StandInServer::reply(200, R"({"permission":"write"})"));
  forge.on("POST", "/api/v1/repos/o/r/issues/42/comments", StandInServer::reply(201, R"({"id":9})"));
  listComment(42, "alice", "Could you /claude fix the flaky test");
  auto dispatcher = startDispatcher(runArgs({&slot}));

  auto registered = relay.requests();
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(registered[0].method, "POST");
  auto body = nlohmann::json::parse(registered[0].body);
  // The raw prefix pins the key order, repo before url, which the parsed body cannot show; the
  // size check below rules out a third key.
  EXPECT_EQ(registered[0].body.rfind(R"({"repo":"o/r","url":"http://)", 0), 0u) << registered[0].body;
  EXPECT_EQ(body.size(), 2u);
  // Thirteen characters are the colon, a five-digit port and the seven of "/wakeup", as in
  // ":18081/wakeup"; the comparison therefore needs the fixture's port to have five digits.
  EXPECT_EQ(body["url"].get<std::string>().substr(body["url"].get<std::string>().size() - 13),
            ":" + std::to_string(port) + "/wakeup");

  auto answer = call("POST", "/wakeup", commentEvent(42, "Could you /claude fix the flaky test"));
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->status, 200);
  // The answer comes once the request is handed over and acknowledged.
  auto msgs = slot.messages();
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0]["event"], "dispatch");
  // The intent is only what follows "/claude"; the words before the command are dropped.
  EXPECT_EQ(msgs[0]["intent"], "fix the flaky test");
  EXPECT_EQ(msgs[0]["issue"], 42);
  // Cutting the seven characters of "/wakeup" off the registered URL leaves the base the slot is
  // told to report to.
  EXPECT_EQ(msgs[0]["dispatcher_url"], body["url"].get<std::string>().substr(0, body["url"].get<std::string>().size() - 7));
  auto comments = forge.requestsTo("/api/v1/repos/o/r/issues/42/comments");
  ASSERT_EQ(comments.size(), 2u);
  // First the event was confirmed (the list, with the dispatcher's token),
  // then acknowledged.
  EXPECT_EQ(comments[0].method, "GET");
  EXPECT_EQ(comments[0].header("Authorization"), "token dispatcher-secret");
  EXPECT_EQ(comments[0].query.rfind("since=", 0), 0u) << comments[0].query;
  // With the confirming GET removed, index 0 is the acknowledging POST in the checks that follow.
  comments.erase(comments.begin());
  EXPECT_EQ(comments[0].method, "POST");
  EXPECT_EQ(comments[0].header("Authorization"), "token dispatcher-secret");
  // The marker names the comment Forgejo confirmed the event with.
  EXPECT_EQ(nlohmann::json::parse(comments[0].body)["body"],
            "Picked up by **slot-1** — I'll get started on: fix the flaky test\n\n<!-- tovan:ack 1 -->");

  auto slots = call("GET", "/slots");
  ASSERT_TRUE(slots);
  // Searching the raw text also pins that the status comes directly before the issue in the
  // listing.
  EXPECT_NE(slots->body.find(R"("status":"busy","assigned_issue":42)"), std::string::npos) << slots->body;

  RunResult result = dispatcher->stop(SIGTERM);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_NE(result.err.find("dispatcher: shutting down..."), std::string::npos);
  auto all = relay.requests();
  // One POST from the start and one DELETE from the shutdown; a renewal in between would make it
  // three.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].method, "DELETE");
  // Deregistration repeats the registration's body byte for byte, so the relay can match the same
  // repo and URL.
  EXPECT_EQ(all[1].body, registered[0].body);
  // The token was sent to Forgejo, as the Authorization checks above show, yet it must not turn up
  // in the log.
  EXPECT_EQ(result.err.find("dispatcher-secret"), std::string::npos);
}

// Anyone can reach "/wakeup"; what Forgejo does not confirm is not acted on,
// and the relay's answer stays 200.
TEST_F(DispatcherE2E, EventsForgejoDoesNotConfirmAreRefused) {
  SlotListener slot("slot-1");
  // The permission lookup would allow mallory, so the refusal can only come from the comment that
  // is missing in the empty list below.
  forge.on("GET", "/api/v1/repos/o/r/collaborators/mallory/permission",
           StandInServer::reply(200, R"({"permission":"write"})"));
  forge.on("GET", "/api/v1/repos/o/r/issues/42/comments", StandInServer::reply(200, "[]"));
  // The event claims the pull request is closed while Forgejo still calls it open, and Forgejo's
  // word decides.
  forge.on("GET", "/api/v1/repos/o/r/pulls/42", StandInServer::reply(200, R"({"number":42,"state":"open"})"));
  auto dispatcher = startDispatcher(runArgs({&slot}));

  EXPECT_EQ(call("POST", "/wakeup", commentEvent(42, "/claude run this", "mallory"))->status, 200);
  nlohmann::json closed = {{"event", "pull_request_closed"}, {"repo", "o/r"}, {"issue", 42}, {"status", "closed"}};
  EXPECT_EQ(call("POST", "/wakeup", closed.dump())->status, 200);
  // Waits for the line of the event posted last; the line of the earlier event is then looked up
  // without waiting.
  EXPECT_TRUE(dispatcher->waitForOutput("dispatcher: ignoring pull_request_closed for PR#42 on repo=\"o/r\": "
                                        "not confirmed by Forgejo: pull request #42 is \"open\""))
      << dispatcher->err();
  EXPECT_NE(dispatcher->err().find("dispatcher: ignoring /claude command from user=\"mallory\" on repo=\"o/r\" "
                                   "issue=42: not confirmed by Forgejo: no comment by \"mallory\" since "),
            std::string::npos)
      << dispatcher->err();
  // No request of any kind, so not even a health check: the refusal comes before a slot is
  // contacted.
  EXPECT_TRUE(slot.server.requests().empty());
  EXPECT_EQ(forge.requestsTo("/api/v1/repos/o/r/issues/42/comments").size(), 1u);  // the list only, no comment
  auto slots = nlohmann::json::parse(call("GET", "/slots")->body);
  EXPECT_EQ(slots["slots"]["slot-1"]["status"], "free");
  EXPECT_EQ(dispatcher->stop(SIGTERM).exitCode, 0);
}

// Two requests fill both slots, the dispatcher is stopped and a second one restores the saved
// work. A slot stays busy only if its listener still answers with the expected name, but the pull
// request it opened is kept either way.
TEST_F(DispatcherE2E, RestartRestoresTheBusySlotWhoseListenerConfirmsItsName) {
  SlotListener stays("slot-1");
  SlotListener goes("slot-2");
  forge.on("GET", "/api/v1/repos/o/r/collaborators/alice/permission",
           StandInServer::reply(200, R"({"permission":"admin"})"));
  listComment(42, "alice", "/claude one");
  listComment(43, "alice", "/claude two");
  {
    auto dispatcher = startDispatcher(runArgs({&stays, &goes}));
    ASSERT_EQ(call("POST", "/wakeup", commentEvent(42, "/claude one"))->status, 200);
    ASSERT_EQ(call("POST", "/wakeup", commentEvent(43, "/claude two"))->status, 200);
    // Gives slot-2 a pull request as well as its busy work, so that the restart can show one being
    // kept and the other dropped.
    ASSERT_EQ(call("POST", "/slot/opened-pr", R"({"slot":"slot-2","pr":77})")->status, 200);
    // The first dispatcher has to be gone before the second starts, because both are reached at
    // the same port. SIGINT ends it as cleanly as SIGTERM does in the other tests.
    EXPECT_EQ(dispatcher->stop(SIGINT).exitCode, 0);
  }
  // From here on slot-2's listener calls itself by another name, so its saved busy state must not
  // be trusted.
  goes.server.on("GET", "/healthz", StandInServer::reply(200, R"({"slot":"tovan-slot-5"})"));
  auto dispatcher = startDispatcher(runArgs({&stays, &goes}));
  auto slots = nlohmann::json::parse(call("GET", "/slots")->body);
  // Which slot took which issue is not fixed; find the one still confirming.
  std::string keptIssue = std::to_string(slots["slots"]["slot-1"].value("assigned_issue", 0));
  EXPECT_EQ(slots["slots"]["slot-1"]["status"], "busy");
  EXPECT_EQ(slots["slots"]["slot-2"]["status"], "free");
  EXPECT_EQ(slots["slots"]["slot-2"]["opened_pr"], 77);
  EXPECT_TRUE(dispatcher->waitForOutput("dispatcher: load: restored slot slot-1 busy (issue=" + keptIssue +
                                        " repo=o/r)"));
  EXPECT_NE(dispatcher->err().find("dispatcher: load: slot slot-2 was busy"), std::string::npos);
  EXPECT_NE(dispatcher->err().find("identity mismatch: expected \"slot-2\", got \"tovan-slot-5\""),
            std::string::npos);
  EXPECT_EQ(dispatcher->stop().exitCode, 0);
}

TEST_F(DispatcherE2E, RenewsItsRegistrationAndSurvivesAHangingRelayAtShutdown) {
  SlotListener slot("slot-1");
  auto args = runArgs({&slot});
  args.insert(args.end(), {"--log-level", "debug"});  // a routine renewal is said at debug only
  // The short refresh makes renewals come within the test's time, and the stop timeout bounds how
  // long the shutdown waits for the relay.
  auto dispatcher = startDispatcher(args, {{"TOVAN_TEST_RELAY_REFRESH", "150ms"},
                                           {"TOVAN_TEST_RELAY_STOP_TIMEOUT", "300ms"}});
  // Three requests are the first registration and two renewals, so renewing goes on after the
  // first time.
  relay.waitForRequests(3);
  EXPECT_TRUE(dispatcher->waitForOutput("debug dispatcher: relay registration refreshed relay=" + relay.baseURL()));
  // Each hop at debug, by its delivery id and event.
  auto hop = client.send({"POST",
                          "http://127.0.0.1:" + std::to_string(port) + "/wakeup",
                          {{"X-Tovan-Delivery", "comment-4711"}},
                          R"({"event":"action_run","repo":"o/r","branch":"main","status":"success"})"});
  ASSERT_TRUE(hop) << hop.error().message();
  EXPECT_EQ(hop->status, 200);
  EXPECT_TRUE(dispatcher->waitForOutput(
      "debug dispatcher: hop received delivery=comment-4711 event=action_run issue=0 from=127.0.0.1\n"))
      << dispatcher->err();
  // Only DELETE hangs, and only from now on, so the registration and the renewals before it were
  // answered normally.
  relay.on("DELETE", "/register", relay.hang());
  auto started = std::chrono::steady_clock::now();
  RunResult result = dispatcher->stop(SIGTERM, 10s);
  // The limit lies between the 300ms stop timeout and the 10s this test would wait, so it holds
  // only if the dispatcher gives up on the relay by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // A deregistration that fails is logged but does not turn a requested stop into a failure.
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_NE(result.err.find("dispatcher: deregister failed: "), std::string::npos) << result.err;
  relay.release();
}

TEST_F(DispatcherE2E, LaterSignalsDuringShutdownAreNeitherActedOnNorEndTheProcess) {
  SlotListener slot("slot-1");
  // One second leaves room to send the later signals while the first shutdown is still waiting for
  // the relay.
  auto dispatcher = startDispatcher(runArgs({&slot}), {{"TOVAN_TEST_RELAY_STOP_TIMEOUT", "1s"}});
  relay.on("DELETE", "/register", relay.hang());  // holds the shutdown in its deregistration
  dispatcher->signal(SIGTERM);
  // The second request is the DELETE, which proves that the first signal is already being handled;
  // without this wait the signals could arrive before the shutdown began.
  relay.waitForRequests(2);
  dispatcher->signal(SIGTERM);
  dispatcher->signal(SIGINT);
  RunResult result = dispatcher->wait(10s);
  // Zero here means that the process exited by itself and was not killed by one of the signals.
  EXPECT_EQ(result.signal, 0);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  // Counts the occurrences, stepping one character past each hit; a second line would mean that a
  // later signal had started another shutdown.
  size_t lines = 0;
  for (size_t at = result.err.find("dispatcher: shutting down..."); at != std::string::npos;
       at = result.err.find("dispatcher: shutting down...", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 1u) << result.err;
  auto requests = relay.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].method, "DELETE");
  relay.release();
}

TEST_F(DispatcherE2E, StartUpFailuresEndWithTheirMessages) {
  SlotListener slot("slot-1");
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    std::string message;
  };
  std::vector<std::string> noToken = runArgs({&slot});
  for (size_t i = 0; i + 1 < noToken.size(); ++i) {
    // Removes the flag together with its value; the loop bound guarantees that an element follows
    // the flag.
    if (noToken[i] == "--forgejo-token") noToken.erase(noToken.begin() + static_cast<long>(i), noToken.begin() + static_cast<long>(i) + 2);
  }
  std::vector<Case> cases = {
      {runArgs({}), {}, "at least one --slot is required"},
      {[&] { auto a = runArgs({&slot}); a.push_back("--slot"); a.push_back("broken"); return a; }(), {},
       R"(invalid --slot "broken": expected name=URL)"},
      {[&] { auto a = runArgs({&slot}); a.push_back("--slot-token"); a.push_back("slot-9=hush"); return a; }(), {},
       R"(--slot-token "slot-9": no --slot named "slot-9")"},
      {noToken, {},
       "no Forgejo token: no token found; set FORGEJO_TOKEN or configure tea (set --forgejo-token or "
       "FORGEJO_TOKEN, or configure tea)"},
  };
  for (auto& c : cases) {
    RunOptions options;
    options.env = environment();
    RunResult r = runTovan(c.args, options);
    EXPECT_EQ(r.exitCode, 1) << c.message;
    EXPECT_NE(r.err.find("Error: " + c.message + "\n"), std::string::npos) << r.err;
    // The message must also be the last thing on stderr: the tail compared is the message and one
    // newline, so no usage text may follow it.
    EXPECT_EQ(r.err.substr(r.err.size() - c.message.size() - 1), c.message + "\n") << r.err;
    // The slot token's value must stay out of the error, which names only the slot it was given
    // for.
    EXPECT_EQ(r.err.find("hush"), std::string::npos);
  }
  EXPECT_TRUE(relay.requests().empty());

  // Now the arguments are valid and the relay refuses; its status and body must both reach the
  // user.
  relay.on("*", "/register", StandInServer::reply(500, "relay is sad"));
  RunOptions options;
  options.env = environment();
  RunResult refused = runTovan(runArgs({&slot}), options);
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_NE(refused.err.find("Error: registering with relay: relay returned HTTP 500: relay is sad\n"),
            std::string::npos)
      << refused.err;
}

// Whether a TCP connection to the host and port of `url` ("http://h:p/...")
// is accepted now.
bool acceptsConnections(const std::string& url) {
  const size_t hostAt = url.find("//") + 2;
  const size_t colon = url.find(':', hostAt);
  const size_t slash = url.find('/', colon);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::stoi(url.substr(colon + 1, slash - colon - 1))));
  // Takes numeric IPv4 addresses only; a host name gives false without any connection attempt.
  if (::inet_pton(AF_INET, url.substr(hostAt, colon - hostAt).c_str(), &addr.sin_addr) != 1) return false;
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// A relay may deliver the moment it knows the URL. The dispatcher takes its
// port before registering, so the port already accepts while the relay
// handles the registration, and the delivery is served.
TEST_F(DispatcherE2E, AnEventDeliveredRightAfterRegistrationIsServed) {
  SlotListener slot("slot-1");
  // Guards both vectors, which the relay's handler fills while the test's own thread reads them.
  std::mutex mu;
  std::vector<bool> accepting;
  std::vector<std::future<Result<HttpResponse>>> deliveries;
  relay.on("*", "/register", [&](const RecordedRequest& r) {
    // The handler answers every method on the path, but only a registration has a body to deliver
    // to; the DELETE at shutdown just gets its 200.
    if (r.method == "POST") {
      std::string url = nlohmann::json::parse(r.body).value("url", "");
      std::lock_guard<std::mutex> lock(mu);
      // Probed inside the handler, while the dispatcher still waits for its registration to be
      // answered, so the port must have been taken before.
      accepting.push_back(acceptsConnections(url));
      // Delivered from another thread, because waiting here would hold back the registration's
      // answer, and the dispatcher may need that answer before it serves. The URL is copied since
      // the handler's own string is gone by then.
      deliveries.push_back(std::async(std::launch::async, [this, url] {
        return client.send(HttpRequest{"POST", url, {{"Content-Type", "application/json"}},
                                       commentEvent(7, "just a remark")});
      }));
    }
    return StandInResponse{200, {}, ""};
  });
  auto dispatcher = startDispatcher(runArgs({&slot}));
  std::lock_guard<std::mutex> lock(mu);
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_TRUE(accepting[0]);
  // Blocks until the delivery is answered. The remark contains no command, so no permission or
  // comment list had to be scripted.
  auto answer = deliveries[0].get();
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->status, 200) << answer->body;
}

TEST_F(DispatcherE2E, APortInUseFailsBeforeRegistering) {
  SlotListener slot("slot-1");
  StandInServer occupant;
  occupant.start();
  // Must be set before runArgs, so that the dispatcher is told to use the occupied port.
  port = occupant.port();  // 127.0.0.1 taken, so 0.0.0.0 cannot bind
  RunOptions options;
  options.env = environment();
  RunResult r = runTovan(runArgs({&slot}), options);
  EXPECT_EQ(r.exitCode, 1);
  const std::string message = "listen tcp 0.0.0.0:" + std::to_string(port) + ": bind: address already in use";
  EXPECT_NE(r.err.find("Error: " + message), std::string::npos) << r.err;
  // Nothing points the relay at the port's holder.
  EXPECT_TRUE(relay.requests().empty());
}

TEST_F(DispatcherE2E, BroadcastReachesEverySlotAndPrintsTheAnswer) {
  SlotListener a("slot-1"), b("slot-2");
  auto dispatcher = startDispatcher(runArgs({&a, &b}));
  RunOptions options;
  options.env = environment();
  RunResult r = runTovan({"dispatcher", "broadcast", "--dispatcher-port", std::to_string(port), "--message",
                          "reinstall tovan & restart"},
                         options);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "{\"failed\":0,\"sent\":2}\n");
  for (const auto* s : {&a, &b}) {
    auto got = s->server.requestsTo("/wakeup");
    ASSERT_EQ(got.size(), 1u);
    // Compared as raw text, because parsing would hide that the ampersand is sent escaped.
    EXPECT_EQ(got[0].body, R"({"event":"broadcast","message":"reinstall tovan \u0026 restart"})");
  }
  // A given event name replaces the default "broadcast" that the first call sent.
  RunResult custom = runTovan({"dispatcher", "broadcast", "--dispatcher-port", std::to_string(port), "--event",
                               "notice", "--message", "m"},
                              options);
  EXPECT_EQ(custom.exitCode, 0);
  EXPECT_EQ(a.server.requestsTo("/wakeup").at(1).body, R"({"event":"notice","message":"m"})");
  dispatcher->stop();

  // With nothing listening on the port, the command must fail and not report zero slots reached.
  RunResult down = runTovan({"dispatcher", "broadcast", "--dispatcher-port", std::to_string(unusedPort()), "--message",
                             "m"},
                            options);
  EXPECT_EQ(down.exitCode, 1);
  EXPECT_NE(down.err.find("Error: posting to dispatcher: Post \"http://127.0.0.1:"), std::string::npos) << down.err;
}

TEST_F(DispatcherE2E, BroadcastReportsTheDispatchersRefusal) {
  StandInServer fake;
  fake.on("POST", "/broadcast", StandInServer::reply(400, "invalid JSON\n", "text/plain"));
  fake.start();
  RunOptions options;
  options.env = environment();
  RunResult r = runTovan({"dispatcher", "broadcast", "--dispatcher-port", std::to_string(fake.port()), "--message",
                          "hi"},
                         options);
  EXPECT_EQ(r.exitCode, 1);
  // The whole of stderr is compared: the refusal's body already ends in a newline, and the output
  // must not end in two.
  EXPECT_EQ(r.err, "Error: dispatcher returned HTTP 400: invalid JSON\n");
  auto got = fake.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body, R"({"event":"broadcast","message":"hi"})");
  EXPECT_EQ(got[0].header("Content-Type"), "application/json");
}

}  // namespace
}  // namespace tovan::testing::dispatcher_e2e
