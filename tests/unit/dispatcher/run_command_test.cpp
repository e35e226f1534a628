// `dispatcher run` in-process: start-up order and failures, registration,
// refresh, shutdown, and the bounds on relay calls.
#include "dispatcher/run_command.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sstream>

#include "cli/command.h"
#include "dispatcher/commands.h"
#include "core/shutdown_signal.h"
#include "identity/slot.h"
#include "support/scoped_env.h"
#include "fixtures.h"

namespace tovan::dispatcher::test {
namespace {

using namespace std::chrono_literals;

class RunCommandTest : public ::testing::Test {
 protected:
  RunCommandTest() {
    // HOME points into the temporary directory and the token variables are removed, so tokens or
    // tea logins of the person running the tests cannot be picked up.
    env.set("HOME", home.str()).unset("FORGEJO_TOKEN").unset("MATRIX_BOT_TOKEN").unset("MATRIX_SYNC_TOKEN");
    // The "*" stands for the method: the same answer serves the POST that registers and the DELETE
    // that deregisters.
    relay.on("*", "/register", StandInServer::reply(200, ""));
    relay.start();
    forge.server.on("GET", "/api/v1/user", StandInServer::reply(200, R"({"login":"tovan-bot"})"));
    options.repo = "o/r";
    options.relay = relay.baseURL();
    options.port = tovan::testing::unusedPort();
    options.slots = {slot.name() + "=" + slot.server.baseURL()};
    options.forgejoURL = forge.server.baseURL();
    // Contains the word "secret" so that a test can search the log for leaked tokens.
    options.forgejoToken = "dispatcher-secret";
    options.stateFile = home.file("state.json");
    // An hour keeps renewals out of the tests, which count the relay's requests exactly. The
    // renewal test shortens it.
    seams.relayRefresh = 1h;
    seams.relayStartTimeout = 2s;
    seams.relayStopTimeout = 2s;
    seams.shutdown = &shutdown;
    // Called from the thread running the command. A promise can be fulfilled once and a second
    // set_value throws, so a test that serves again must first assign a new promise.
    seams.onServing = [this](Dispatcher&, int port) { serving.set_value(port); };
  }

  // Runs the command on a thread; returns its future result.
  std::future<Error> start() {
    // The thread reads the fixture's options and seams, so set them before calling. A future from
    // std::async waits in its destructor, so a test that never triggers the shutdown would hang
    // there.
    return std::async(std::launch::async, [this] { return runDispatcher(options, seams); });
  }
  // The relay is given the machine's LAN address, not the loopback one the tests themselves use.
  // The dereference needs such an address to exist.
  std::string wakeupURL() const { return "http://" + *lanIP() + ":" + std::to_string(options.port) + "/wakeup"; }

  LogCapture log;
  tovan::testing::TempDir home;
  tovan::testing::ScopedEnv env;
  StandInServer relay;
  StandInForgejo forge;
  StandInSlot slot{"slot-1"};
  RunOptions options;
  // Starts from the defaults, and the constructor then replaces just the seams that the tests
  // depend on.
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
  // Each case changes a fresh copy, so the empty slot list of the first case does not leak into
  // the second.
  const RunOptions base = options;
  for (auto& c : cases) {
    options = base;
    c.change(options);
    // Called on the test's own thread, because these runs must return before they serve. One that
    // got as far as serving would block here, with nobody to trigger the signal.
    Error err = runDispatcher(options, seams);
    EXPECT_EQ(err.message(), c.message);
  }
  EXPECT_TRUE(relay.requests().empty());
}

TEST_F(RunCommandTest, TokenFilesKeepSecretsOffTheCommandLine) {
  const std::string tokenFile = home.file("forgejo-token");
  const std::string slotTokens = home.file("slot-tokens");
  // The trailing newline is part of the test, as a file written by an editor or echo ends in one.
  // The slot file adds a comment line before its name=token line.
  std::ofstream(tokenFile) << "file-secret\n";
  std::ofstream(slotTokens) << "# name=token\nslot-1=slot-file-secret\n";
  ::chmod(tokenFile.c_str(), 0600);
  ::chmod(slotTokens.c_str(), 0600);

  struct Case {
    std::function<void(RunOptions&)> change;
    std::string message;
  } cases[] = {
      {[&](RunOptions& o) { o.forgejoTokenFile = tokenFile; },
       "give --forgejo-token or --forgejo-token-file, not both"},
      {[&](RunOptions& o) {
         // The token from the fixture is cleared first, or the "not both" error of the previous
         // case would come before the file is opened.
         o.forgejoToken = "";
         o.forgejoTokenFile = home.file("none");
       },
       "reading --forgejo-token-file: open " + home.file("none") + ": no such file or directory"},
      {[&](RunOptions& o) {
         ::chmod(slotTokens.c_str(), 0644);
         // The file is loosened to 0644 for this case alone. It is set back to 0600 after the
         // loop, since the serving run below reads it again.
         o.slotTokenFile = slotTokens;
       },
       "reading --slot-token-file: " + slotTokens +
           " is readable or writable by group or others (mode 0644); make it 0600"},
  };
  const RunOptions base = options;
  for (auto& c : cases) {
    options = base;
    c.change(options);
    EXPECT_EQ(runDispatcher(options, seams).message(), c.message);
  }
  EXPECT_TRUE(relay.requests().empty());
  ::chmod(slotTokens.c_str(), 0600);

  // With both tokens read from the files the dispatcher serves, and neither
  // reaches the log.
  options = base;
  // Cleared so that the token file is the one source given. With both set, the run would end as in
  // the first case.
  options.forgejoToken = "";
  options.forgejoTokenFile = tokenFile;
  options.slotTokenFile = slotTokens;
  auto result = start();
  ASSERT_EQ(serving.get_future().wait_for(20s), std::future_status::ready);
  shutdown.trigger();
  EXPECT_FALSE(result.get());
  // Both file tokens contain "secret", and the log also holds the lines of the failed runs above,
  // so this covers them too.
  EXPECT_EQ(log.all().find("secret"), std::string::npos) << log.all();
}

TEST_F(RunCommandTest, RegistersServesAndDeregistersOnShutdown) {
  auto result = start();
  ASSERT_EQ(serving.get_future().wait_for(10s), std::future_status::ready);
  auto registered = relay.requests();
  // One request at the moment of serving: registration is complete before onServing is called.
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
  // An Error that converts to false means success, so a shutdown by signal is a normal end of the
  // command.
  EXPECT_FALSE(result.get());
  EXPECT_TRUE(log.has("dispatcher: shutting down..."));
  auto all = relay.requests();
  // Exactly the POST and the DELETE. With a refresh period of an hour no renewal comes between
  // them.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].method, "DELETE");
  // Deregistration repeats the repository and URL of the registration byte for byte.
  EXPECT_EQ(all[1].body, registered[0].body);
  // With the command ended nothing listens on the port, so the same request that got 200 before
  // now fails.
  EXPECT_FALSE(client.send({"GET", "http://127.0.0.1:" + std::to_string(options.port) + "/healthz", {}, ""}));
  EXPECT_EQ(log.all().find("dispatcher-secret"), std::string::npos);
}

// A request still looking for a slot when the signal comes is queued and
// saved rather than trying every further slot, so the process ends promptly
// and the restart picks the request up.
TEST_F(RunCommandTest, RequestInFlightAtShutdownIsQueuedWithoutTryingFurtherSlots) {
  StandInSlot hanging("slot-0"), idle("slot-2");
  hanging.hangHealth();
  // The hanging slot is first both in the list and by name, so the request gets stuck there with
  // two usable slots still ahead of it.
  options.slots = {hanging.name() + "=" + hanging.server.baseURL(), slot.name() + "=" + slot.server.baseURL(),
                   idle.name() + "=" + idle.server.baseURL()};
  // The Forgejo side of the wakeup posted below: write permission for alice, and her comment on
  // issue 42 with the same text.
  forge.permission("o/r", "alice", "write");
  forge.acceptComments("o/r", {42});
  forge.listComment("o/r", 42, 1, "alice", "/claude fix");
  auto result = start();
  ASSERT_EQ(serving.get_future().wait_for(10s), std::future_status::ready);

  // Sent from a thread of its own, because the answer cannot come until the hanging slot is
  // released.
  auto answer = std::async(std::launch::async, [&] {
    HttpClient client(30s);
    return client.send({"POST", "http://127.0.0.1:" + std::to_string(options.port) + "/wakeup", {},
                        R"({"event":"issue_comment","repo":"o/r","issue":42,"user":"alice","comment":"/claude fix"})"});
  });
  // The order of the next steps is the point of the test. The request must have reached slot-0
  // before the signal, and slot-0 may be released only once the log shows the shutdown has begun.
  // Released earlier, the dispatcher could go on to slot-1 in the ordinary way.
  hanging.server.waitForRequests(1);
  shutdown.trigger();
  ASSERT_TRUE(log.waitFor("dispatcher: shutting down..."));
  hanging.server.release();
  EXPECT_FALSE(result.get());
  answer.wait();

  // Slot-1 and slot-2 got no request of any kind, not even a health check.
  EXPECT_TRUE(slot.server.requests().empty());
  EXPECT_TRUE(idle.server.requests().empty());
  EXPECT_TRUE(log.has("dispatcher: queued issue=42 repo=o/r (queue len=1)"));
  // Stands in for the restart: a second dispatcher over the same state file. Its slot is down, so
  // the restored request stays in the queue where it can be checked.
  auto restarted = NewDispatcher(configFor({downSlot("slot-0")}, forge, options.stateFile));
  restarted->load();
  ASSERT_EQ(queueOf(*restarted).size(), 1u);
  EXPECT_EQ(queueOf(*restarted)[0].intent, "fix");
}

// A routine renewal is said at debug; one after failed renewals and one the
// relay took as new (it had lost the registration) at info.
TEST_F(RunCommandTest, RenewsTheRegistrationAtEveryTickAndSaysWhatChanged) {
  // Routine renewals are logged at debug level, so the level has to be lowered for the test to see
  // them.
  LogSettings debug;
  debug.level = LogLevel::Debug;
  configureLog(debug);
  seams.relayRefresh = 100ms;
  relay.on("*", "/register", StandInServer::reply(200, R"({"registration":"renewed"})"));
  auto result = start();
  ASSERT_EQ(serving.get_future().wait_for(10s), std::future_status::ready);
  // Three requests are the registration at start and two renewals, so the renewal repeats and does
  // not happen just once.
  relay.waitForRequests(3);
  const std::string where = " relay=" + relay.baseURL() + " url=" + wakeupURL();
  ASSERT_TRUE(log.waitFor("debug dispatcher: relay registration refreshed" + where));
  relay.on("*", "/register", StandInServer::reply(502, "bad gateway"));
  // The count is taken after the answer was changed, so both further requests get the 502.
  relay.waitForRequests(relay.requests().size() + 2);
  // The first success after failures is worth an info line, whose text goes on with "after" where
  // a routine renewal goes straight to the relay address.
  relay.on("*", "/register", StandInServer::reply(200, R"({"registration":"renewed"})"));
  EXPECT_TRUE(log.waitFor("info dispatcher: relay registration refreshed after "));
  // The word "added" in the answer tells the dispatcher that the relay had lost the registration,
  // although the request itself is the same as for a renewal.
  relay.on("*", "/register", StandInServer::reply(200, R"({"registration":"added"})"));
  EXPECT_TRUE(log.waitFor("info dispatcher: relay registration restored: the relay no longer had it (it lost its "
                          "registrations, or this one expired)" + where));
  shutdown.trigger();
  EXPECT_FALSE(result.get());
  // The log settings outlive this test, so the defaults are put back for those that follow.
  configureLog(LogSettings{});
  EXPECT_GE(log.count("debug dispatcher: relay registration refreshed" + where), 1);
  EXPECT_TRUE(log.has("dispatcher: relay re-register failed: relay returned HTTP 502: bad gateway"));
  // The text searched has the relay address directly after "refreshed", so the info line reading
  // "refreshed after" does not match and the expected count is 0.
  EXPECT_EQ(log.count("info dispatcher: relay registration refreshed" + where), 0) << log.all();
  // Start, renewals and the final DELETE carry the same body.
  for (const auto& r : relay.requests()) EXPECT_EQ(r.body, relay.requests()[0].body);
}

TEST_F(RunCommandTest, RelayFailuresAtStartEndTheCommandWithinItsBound) {
  relay.on("*", "/register", StandInServer::reply(404, "not found\n"));
  // The relay's answer is quoted as it came, including its trailing newline.
  EXPECT_EQ(runDispatcher(options, seams).message(), "registering with relay: relay returned HTTP 404: not found\n");

  relay.on("*", "/register", relay.hang());
  // The bound is 300 ms and the check allows 5 s, which leaves room for a slow machine while still
  // catching a call without a time limit.
  seams.relayStartTimeout = 300ms;
  auto started = std::chrono::steady_clock::now();
  Error err = runDispatcher(options, seams);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  // Just the start of the message is compared, since the text after the URL comes from the failed
  // HTTP call.
  EXPECT_EQ(err.message().rfind("registering with relay: Post \"" + relay.baseURL() + "/register\": ", 0), 0u)
      << err.message();
  relay.release();
}

TEST_F(RunCommandTest, HangingRelayCannotKeepTheProcessAliveAfterShutdown) {
  seams.relayStopTimeout = 300ms;
  auto result = start();
  ASSERT_EQ(serving.get_future().wait_for(10s), std::future_status::ready);
  // Set once the command is serving, so the registration at start was answered normally and the
  // DELETE alone hangs.
  relay.on("DELETE", "/register", relay.hang());
  shutdown.trigger();
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  // A failed deregistration is logged but does not become the command's error: the shutdown still
  // counts as successful.
  EXPECT_FALSE(result.get());
  EXPECT_TRUE(log.has("dispatcher: deregister failed: "));
  relay.release();
}

TEST_F(RunCommandTest, ListenFailureIsReturnedBeforeAnyRegistration) {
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
  // The port is taken before the relay is told about it, so a failed listen leaves no registration
  // for a URL that nobody serves.
  EXPECT_TRUE(relay.requests().empty());
}

TEST_F(RunCommandTest, FindsTheMatrixBotTokenInTheEnvironmentOrItsFile) {
  forge.acceptComments("o/r", {});
  // Runs the whole command once with the current options and environment, and returns the bot
  // token found in the last message the slot received, or "" when there was none.
  auto dispatchedBotToken = [&]() -> std::string {
    serving = std::promise<int>();
    ShutdownSignal signal;  // one per run, as in the real command
    // The seam holds a pointer to this local signal. The run must therefore be over before the
    // lambda returns, which result.get() ensures.
    seams.shutdown = &signal;
    // Drops the messages of the previous run, so an old token cannot pass for a new one.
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
    // A message without the field counts the same as no token, which is what the first run
    // expects.
    return msgs.empty() || !msgs.back().contains("matrix_bot_token") ? "" : msgs.back()["matrix_bot_token"].get<std::string>();
  };
  // Without a state file nothing saved by one run can be restored by the next.
  options.stateFile = "";
  // The sources are added one at a time while the earlier ones stay in place, so each run also
  // shows precedence: the flag beats the environment, which beats the file.
  EXPECT_EQ(dispatchedBotToken(), "");
  std::filesystem::create_directories(home.file(".config/tovan"));
  // The blanks and the newline around the token are deliberate: the value must arrive trimmed, as
  // "from-file".
  std::ofstream(home.file(".config/tovan/matrix-bot-token")) << "  from-file\n";
  EXPECT_EQ(dispatchedBotToken(), "from-file");
  env.set("MATRIX_BOT_TOKEN", "from-env");
  EXPECT_EQ(dispatchedBotToken(), "from-env");
  options.matrixBotToken = "from-flag";
  EXPECT_EQ(dispatchedBotToken(), "from-flag");
}

TEST_F(RunCommandTest, FindsItsForgejoTokenInTheTeaLoginOfTheURLsHost) {
  // The only token anywhere is the tea login of host "localhost".
  std::filesystem::create_directories(home.file(".config/tea"));
  std::ofstream(home.file(".config/tea/config.yml"))
      << "logins:\n  - name: local\n    url: https://localhost\n    token: tea-token\n";
  // With the flag empty and FORGEJO_TOKEN unset by the fixture, the tea login is the last source
  // left.
  options.forgejoToken = "";
  const std::string noToken =
      "no Forgejo token: no token found; set FORGEJO_TOKEN or configure tea (set --forgejo-token or "
      "FORGEJO_TOKEN, or configure tea)";
  struct Case {
    std::string forgejoURL;
    bool found;
  } cases[] = {
      {"https://localhost", true},
      {"http://localhost", true},
      {"https://localhost:3000", false},  // the port stays attached, so no login matches
      {"http://localhost/forgejo", false},
  };
  for (const auto& c : cases) {
    options.forgejoURL = c.forgejoURL;
    serving = std::promise<int>();
    ShutdownSignal signal;
    seams.shutdown = &signal;
    auto result = start();
    if (c.found) {
      EXPECT_EQ(serving.get_future().wait_for(20s), std::future_status::ready) << c.forgejoURL;
      signal.trigger();
      EXPECT_FALSE(result.get()) << c.forgejoURL;
    } else {
      // Here the promise is never fulfilled, so the test waits for the command's result and not
      // for serving.
      EXPECT_EQ(result.get().message(), noToken) << c.forgejoURL;
    }
  }
  EXPECT_EQ(log.all().find("tea-token"), std::string::npos);
}

// The command line as an operator meets it: every flag with its default and
// help text, repeatable values kept whole, positional arguments ignored.
TEST(DispatcherCommandLineTest, FlagsDefaultsAndHelp) {
  // Builds a new command tree for each call, so no parsed flag carries over, and returns what went
  // to standard output. Asking for help must not be an error.
  auto helpOf = [](std::vector<std::string> args) {
    cli::Command root({.use = "tovan", .shortHelp = "t"});
    registerCommands(root);
    std::ostringstream out, err;
    EXPECT_FALSE(cli::execute(root, args, out, err)) << err.str();
    return out.str();
  };
  // Each flag line: the flag with its type, then the help text and any default.
  auto lineOf = [](const std::string& help, const std::string& flag) {
    // Skips everything before the flag list, so a flag mentioned in the description above it
    // cannot match. Without that heading, substr throws and the test fails.
    std::istringstream in(help.substr(help.find("\nFlags:\n")));
    for (std::string line; std::getline(in, line);) {
      // The blank after the name keeps "--slot" from matching the line of "--slot-token".
      if (line.rfind("      --" + flag + " ", 0) == 0) return line;
    }
    // Returned in place of a line, so the comparisons that then fail print which flag was absent.
    return std::string("(no line for --" + flag + ")");
  };
  struct Case {
    std::string flag, type, help;
    bool settingDefault = false;  // a default that is a setting: only its start is checked
  };
  const std::string run = helpOf({"dispatcher", "run", "--help"});
  const Case runFlags[] = {
      {"repo", "string", "Forgejo repo in owner/name form (default: $TOVAN_REPO, else the git remote origin, else ozrick/tovan)"},
      {"relay", "string", "Relay base URL (default \"", true},
      {"port", "int", "Local port for the dispatcher HTTP server (default 18081)"},
      {"slot", "stringArray", "Slot in name=URL form (repeatable)"},
      {"slot-token", "stringArray",
       "Per-slot Forgejo token in name=token form (repeatable); overrides --forgejo-token for that slot's ack "
       "comments"},
      {"forgejo-url", "string", "Forgejo base URL (default \"https://", true},
      {"forgejo-token", "string", "Forgejo API token (or set FORGEJO_TOKEN)"},
      {"matrix-bot-token", "string",
       "Matrix bot access token forwarded to agents in Matrix dispatch messages (or set MATRIX_BOT_TOKEN)"},
      {"matrix-sync-token", "string",
       "Matrix access token for the dispatcher's embedded sync loop (or set MATRIX_SYNC_TOKEN); enables "
       "retiring the external matrix-bot"},
      {"matrix-homeserver", "string", "Matrix homeserver URL for the embedded sync loop (default \"", true},
      {"state-file", "string",
       "Path to persist slot/queue state across restarts (empty string disables) (default "
       "\"/tmp/tovan-dispatcher-state.json\")"},
  };
  for (const auto& c : runFlags) {
    std::string line = lineOf(run, c.flag);
    EXPECT_NE(line.find("--" + c.flag + " " + c.type + " "), std::string::npos) << line;
    if (c.settingDefault) {
      EXPECT_NE(line.find(c.help), std::string::npos) << line;
    } else {
      // The line must end with the help text, so a default that was added, dropped or changed
      // fails here. Defaults that are settings are matched by their beginning instead, as in the
      // branch above.
      EXPECT_TRUE(line.ends_with(" " + c.help)) << line;
    }
  }
  EXPECT_EQ(run.rfind("Registers a wildcard listener with the webhook relay for the given repository\n", 0), 0u);

  const std::string broadcast = helpOf({"dispatcher", "broadcast", "--help"});
  const Case broadcastFlags[] = {
      {"dispatcher-port", "int", "Local dispatcher port (default 18081)"},
      {"message", "string", "Human-readable message to include in the broadcast"},
      {"event", "string", "Event type to set in the broadcast payload (default \"broadcast\")"},
  };
  for (const auto& c : broadcastFlags) {
    std::string line = lineOf(broadcast, c.flag);
    EXPECT_NE(line.find("--" + c.flag + " " + c.type + " "), std::string::npos) << line;
    EXPECT_TRUE(line.ends_with(" " + c.help)) << line;
  }

  const std::string status = helpOf({"dispatcher", "status", "--help"});
  EXPECT_EQ(status.rfind("Shows the slots and the queue of a running dispatcher", 0), 0u) << status;
  EXPECT_TRUE(lineOf(status, "dispatcher-url").ends_with(" Base URL of the dispatcher (default \"http://127.0.0.1:18081\")"))
      << status;
  // A switch has no type name, so blanks follow it directly where other flags show "string" or
  // "int".
  EXPECT_NE(status.find("      --json   "), std::string::npos) << status;
  for (const char* flag : {"forgejo-token-file", "slot-token-file"}) {
    EXPECT_NE(lineOf(run, flag).find("--" + std::string(flag) + " string "), std::string::npos) << run;
  }

  // The group alone shows its help.
  const std::string group = helpOf({"dispatcher"});
  EXPECT_EQ(group.rfind("Non-LLM dispatcher that routes Forgejo events to Claude agent slots\n", 0), 0u) << group;

  // A repeatable value is one whole value (no splitting at commas); a
  // positional argument is refused before the run starts.
  cli::Command root({.use = "tovan", .shortHelp = "t"});
  registerCommands(root);
  std::ostringstream out, err;
  // The error quotes "a,b" whole. Had the value been split at the comma, it would have named "a".
  Error e = cli::execute(root, {"dispatcher", "run", "--slot", "a,b"}, out, err);
  EXPECT_EQ(e.message(), R"(invalid --slot "a,b": expected name=URL)");
  EXPECT_TRUE(e.isUsage());
  // The slot value is just as invalid as before, yet the error is about "extra": the arguments are
  // checked before the run looks at its options.
  Error extra = cli::execute(root, {"dispatcher", "run", "extra", "--slot", "a,b"}, out, err);
  EXPECT_EQ(extra.message(), R"(unknown command "extra" for "tovan dispatcher run")");
}

}  // namespace
}  // namespace tovan::dispatcher::test
