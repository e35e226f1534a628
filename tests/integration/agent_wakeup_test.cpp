// `tovan agent wakeup`, run as the real binary against a stand-in relay:
// detection from the worktree, the endpoints, filters, the pending buffer,
// the output file, start-up failures and the exit on SIGTERM.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent_fixture.h"
#include "core/file.h"

namespace tovan::testing::agent_e2e {
namespace {

namespace fs = std::filesystem;

// A file that cannot be read comes back as an empty string, so a comparison with the expected
// lines fails and prints the difference instead of ending the test process.
std::string readAll(const std::string& path) {
  auto text = readFile(path);
  return text ? *text : "";
}

// A slot worktree directory whose conventional port (19998 + N) is free now.
struct SlotDirectory {
  // Takes a free port first and derives the slot number from it, so a listener that works out its
  // port from the directory name lands on a port nobody else holds: port 20005 gives tovan-slot-7.
  // The src directory below it lets a test start the listener deeper than the worktree root.
  explicit SlotDirectory(const TempDir& parent) {
    port = unusedPort();
    name = "tovan-slot-" + std::to_string(port - 19998);
    path = parent.file(name);
    fs::create_directories(path + "/src");
  }
  // The log lies in /tmp, outside the parent temporary directory, so it has to be removed here.
  // Removing a file that was never created only returns false. Tests declare the slot before the
  // listener, so the listener object is destroyed first.
  ~SlotDirectory() { fs::remove("/tmp/wakeup-" + name + ".log"); }
  int port;
  std::string name;
  std::string path;
};

TEST_F(ListenerTest, InsideASlotWorktreeDetectsNamePortAndOutputFile) {
  SlotDirectory slot(home);
  // The fixture's port has to be set before wakeupURL(), call() and post() are used, since none of
  // them is given a port.
  port = slot.port;
  // Neither --port nor --slot is passed, and the start directory is src, one level below the
  // worktree. Name, port and output file can therefore only come from a directory further up the
  // path.
  auto listener = startListener({"--all", "--url", wakeupURL()}, slot.path + "/src");
  ASSERT_TRUE(listener->running()) << listener->err();

  auto health = call("GET", "/healthz");
  ASSERT_TRUE(health) << health.error().message();
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->header("Content-Type"), "application/json");
  EXPECT_EQ(health->body, R"({"slot":")" + slot.name + R"(","status":"ok"})" "\n");

  post(R"({"event":"dispatch","intent":"go"})");
  const std::string file = "/tmp/wakeup-" + slot.name + ".log";
  // Nothing waits between post() and this read, so the line has to be in the file by the time
  // post() returns.
  EXPECT_EQ(readAll(file), "WAKEUP {\"event\":\"dispatch\",\"intent\":\"go\"}\n");
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // st_mode also holds the file type; the mask leaves just the permission bits. 0600 is read and
  // write for the owner and nothing for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto result = listener->stop(SIGTERM);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_NE(result.err.find("logging to " + file + "\n"), std::string::npos) << result.err;
  // With an output file in use, the WAKEUP lines go there and standard output stays empty.
  EXPECT_EQ(result.out, "");
}

TEST_F(ListenerTest, OutsideAWorktreeWritesToStandardOutputAndHealthIsEmpty) {
  // The home directory has no slot name to derive a port from, so the port is passed explicitly.
  port = unusedPort();
  auto listener = startListener({"--all", "--port", std::to_string(port), "--url", wakeupURL()}, home.str());
  // The health check answers a POST with a body just as it answers a GET. Its own body is empty
  // here because there is no slot name to report.
  auto health = call("POST", "/healthz", "{}");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, "");

  // Two raw line feeds: the one between the members is plain JSON whitespace, the one inside the
  // message string is not allowed there and decides how the whole body is written.
  post("{\"event\":\"broadcast\",\n\"message\":\"two\nlines\"}");
  auto result = listener->stop(SIGTERM);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  // A raw line feed inside a JSON string makes the body no JSON: it is
  // written as one JSON string, on one line.
  EXPECT_EQ(result.out, R"(WAKEUP "{\"event\":\"broadcast\",\n\"message\":\"two\nlines\"}")" "\n");
  EXPECT_EQ(result.err.find("logging to"), std::string::npos);
  // It says once that it runs as no slot.
  const std::string outside = "not inside a tovan-slot-N worktree and no --slot: serving as no slot on port " +
                              std::to_string(port) + ", WAKEUP lines to standard output\n";
  EXPECT_NE(result.err.find(outside), std::string::npos) << result.err;
  // First and last position being equal means the text occurs exactly once; the check above has
  // already ruled out that both are npos.
  EXPECT_EQ(result.err.find(outside), result.err.rfind(outside));
}

TEST_F(ListenerTest, EmptyLogFileFlagInsideASlotMeansStandardOutput) {
  SlotDirectory slot(home);
  port = slot.port;
  // The slot still supplies the port, as no --port is passed. Only the output is redirected, away
  // from the /tmp file that slot detection would pick by itself.
  auto listener = startListener({"--all", "--url", wakeupURL(), "--log-file", ""}, slot.path);
  post(R"({"event":"stop"})");
  auto result = listener->stop(SIGTERM);
  EXPECT_EQ(result.out, "WAKEUP {\"event\":\"stop\"}\n");
  EXPECT_FALSE(fs::exists("/tmp/wakeup-" + slot.name + ".log"));
}

TEST_F(ListenerTest, RegistersWatchedIssueAndDeregistersOnSigterm) {
  port = unusedPort();
  auto listener = startListener({"--issue", "144", "--all", "--repo", "o/r", "--port", std::to_string(port), "--url",
                                 wakeupURL(), "--log-file", logFile});
  auto regs = relay.registrations();
  ASSERT_EQ(regs.size(), 1u);
  // The issue number is part of the registration even though --all is given as well. The exact
  // comparison also shows that no branch key is sent when no branch is watched.
  EXPECT_EQ(regs[0].toJson(), R"({"repo":"o/r","issue":144,"url":")" + wakeupURL() + R"("})");
  EXPECT_NE(listener->err().find("registered: relay=" + relay.baseURL() + " repo=o/r url=" + wakeupURL() + "\n"),
            std::string::npos);

  auto result = listener->stop(SIGTERM);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  const size_t down = result.err.find("shutting down...\n");
  const size_t gone = result.err.find("deregistered\n");
  ASSERT_NE(down, std::string::npos) << result.err;
  ASSERT_NE(gone, std::string::npos) << result.err;
  EXPECT_LT(down, gone);
  EXPECT_TRUE(relay.registrations().empty());
  // The last request to /register is the deregistration, and its body equals that of the
  // registration. regs was copied before the stop, so it still holds the entry the relay has
  // dropped by now.
  EXPECT_EQ(relay.server().requestsTo("/register").back().body, regs[0].toJson());
}

TEST_F(ListenerTest, WithoutAUrlTheLanAddressAndThePortServedAreRegistered) {
  // --port 0 serves on a port the system picks: that one is registered.
  for (int asked : {unusedPort(), 0}) {
    SCOPED_TRACE("--port " + std::to_string(asked));
    auto listener =
        startListener({"--branch", "feature", "--port", std::to_string(asked), "--log-file", logFile});
    const std::string ready = "wakeup listener ready on :";
    // One copy of the output is kept because the position found below is used to cut the same
    // string; the live output may grow between two calls.
    const std::string err = listener->err();
    const size_t at = err.find(ready);
    ASSERT_NE(at, std::string::npos) << err;
    // stoi reads the digits after the colon and stops at the first other character. With --port 0
    // this line is the only source of the real port, and call() further down needs it.
    port = std::stoi(err.substr(at + ready.size()));
    if (asked != 0) {
      EXPECT_EQ(port, asked);
    }
    EXPECT_GT(port, 0);
    auto regs = relay.registrations();
    ASSERT_EQ(regs.size(), 1u);
    EXPECT_EQ(regs[0].branch, "feature");
    EXPECT_EQ(regs[0].issue, 0);
    EXPECT_TRUE(regs[0].url.starts_with("http://")) << regs[0].url;
    EXPECT_TRUE(regs[0].url.ends_with(":" + std::to_string(port) + "/wakeup")) << regs[0].url;
    // The registered address is meant for a relay that may run on another machine, where a
    // loopback address would lead back to that machine itself.
    EXPECT_EQ(regs[0].url.find("127.0.0.1"), std::string::npos) << regs[0].url;
    auto health = call("GET", "/healthz");
    ASSERT_TRUE(health.ok()) << health.error().message();
    EXPECT_EQ(health->status, 200);
    auto result = listener->stop(SIGTERM);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_TRUE(relay.registrations().empty());
  }
}

TEST_F(ListenerTest, EndpointsAnswerTheirMethodsOnly) {
  auto listener = startOnFreePort();
  struct Case {
    std::string method, path;
    int status;
    std::string body;
  };
  // A known path with the wrong method gives 405, an unknown path 404, and a trailing slash makes
  // /wakeup/ unknown. GET /pending is left out on purpose of order: it would drain the buffer, and
  // the POST at the end would no longer be buffered.
  const std::vector<Case> cases = {
      {"GET", "/wakeup", 405, "method not allowed\n"},   {"PUT", "/wakeup", 405, "method not allowed\n"},
      {"POST", "/pending", 405, "method not allowed\n"}, {"DELETE", "/pending", 405, "method not allowed\n"},
      {"GET", "/nowhere", 404, "404 page not found\n"},  {"GET", "/wakeup/", 404, "404 page not found\n"},
      {"POST", "/wakeup", 200, ""},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.path, c.method == "POST" ? "{\"event\":\"x\"}" : "");
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(r->body, c.body) << c.method << " " << c.path;
  }
  // The refused POST to /pending left the buffer alone.
  EXPECT_EQ(pending(), "[{\"event\":\"x\"}]\n");
  EXPECT_EQ(readAll(logFile), "WAKEUP {\"event\":\"x\"}\n");
}

TEST_F(ListenerTest, EventAndWorkflowFiltersDecideTheLinesButNotTheBuffer) {
  // Spaces around the names and the empty item after the last comma are dropped, so the filter is
  // reported as "action_run,dispatch".
  auto listener = startOnFreePort({"--events", " action_run , dispatch,", "--workflows", "ci.yml", "--allow-any-commenter"});
  EXPECT_NE(listener->err().find("event filter: action_run,dispatch\n"), std::string::npos) << listener->err();
  EXPECT_NE(listener->err().find("workflow filter: ci.yml\n"), std::string::npos);

  const std::vector<std::string> bodies = {
      R"({"event":"dispatch","intent":"a"})",                         // written
      R"({"event":"issue_comment","comment":"b"})",                   // event not in the filter
      R"({"event":"action_run","workflow":"deploy.yml"})",            // another workflow
      R"({"event":"action_run","workflow":"ci.yml","status":"ok"})",  // written
      R"({"event":"action_run","status":"failure"})",                 // no workflow: written
      R"({"event":["dispatch"]})",                                    // event not a string
  };
  for (const auto& b : bodies) post(b);
  // Bodies 0, 3 and 4 pass. The workflow filter rejects an event only if it names a different
  // workflow, so a dispatch or an action_run without one gets through.
  EXPECT_EQ(readAll(logFile), "WAKEUP " + bodies[0] + "\nWAKEUP " + bodies[3] + "\nWAKEUP " + bodies[4] + "\n");
  // The buffer holds all six bodies in the order they were posted, including the three kept out of
  // the file. Comparing parsed values makes spacing and escaping irrelevant.
  auto all = nlohmann::json::parse(pending());
  ASSERT_EQ(all.size(), bodies.size());
  for (size_t i = 0; i < bodies.size(); ++i) EXPECT_EQ(all[i], nlohmann::json::parse(bodies[i]));
}

TEST_F(ListenerTest, ALoneCommaShowsAnEmptyFilterThatFiltersNothing) {
  auto listener = startOnFreePort({"--events", ","});
  // Splitting "," leaves no names at all. The start-up line is still printed, with nothing after
  // the colon, and every event passes.
  EXPECT_NE(listener->err().find("event filter: \n"), std::string::npos) << listener->err();
  post(R"({"event":"anything"})");
  EXPECT_EQ(readAll(logFile), "WAKEUP {\"event\":\"anything\"}\n");
}

TEST_F(ListenerTest, AfterADrainNotificationsAreWrittenButNotBuffered) {
  auto listener = startOnFreePort();
  EXPECT_EQ(pending(), "[]\n");  // nothing yet; this drain starts the quiet window
  post(R"({"event":"early"})");
  // The second drain comes back empty although a notification arrived in between, so after a drain
  // the output file is the place to find it.
  EXPECT_EQ(pending(), "[]\n");
  EXPECT_EQ(readAll(logFile), "WAKEUP {\"event\":\"early\"}\n");  // still written
}

TEST_F(ListenerTest, PendingKeepsEveryNotificationUntilTheFirstDrain) {
  auto listener = startOnFreePort();
  post("{ \"event\" : \"one\", \"html\": \"<b>&</b>\" }");
  post("not json at all");
  post("");
  post(R"({"event":"two"})");
  // JSON bodies are embedded as values, without their spaces and with <, > and & escaped; text
  // that is no JSON, and the empty body, become JSON strings. The output file checked below keeps
  // the original bytes instead, so the empty body is "WAKEUP " and a line feed.
  EXPECT_EQ(pending(),
            R"([{"event":"one","html":"\u003cb\u003e\u0026\u003c/b\u003e"},"not json at all","",{"event":"two"}])"
            "\n");
  // Reading the buffer empties it, so a second read returns an empty array.
  EXPECT_EQ(pending(), "[]\n");
  EXPECT_EQ(readAll(logFile),
            "WAKEUP { \"event\" : \"one\", \"html\": \"<b>&</b>\" }\nWAKEUP not json at all\nWAKEUP \n"
            "WAKEUP {\"event\":\"two\"}\n");
}

TEST_F(ListenerTest, OutputFileIsAppendedToAndNarrowedToItsOwner) {
  {
    // The inner block closes the stream, which flushes the line to disk before the listener opens
    // the same file.
    std::ofstream existing(logFile);
    existing << "earlier line\n";
  }
  // The mode is set explicitly so that it does not depend on the umask; the warning expected below
  // quotes 0644.
  fs::permissions(logFile, fs::perms(0644));
  auto listener = startOnFreePort();
  post(R"({"event":"x"})");
  EXPECT_EQ(readAll(logFile), "earlier line\nWAKEUP {\"event\":\"x\"}\n");
  EXPECT_EQ(static_cast<unsigned>(fs::status(logFile).permissions()) & 0777, 0600u);
  auto result = listener->stop(SIGTERM);
  EXPECT_NE(result.err.find("warning: " + logFile +
                            " was readable or writable by group or others (mode 0644); narrowed to 0600\n"),
            std::string::npos)
      << result.err;
}

TEST_F(ListenerTest, SixtyFourConcurrentLargeBodiesEachLandOnceAndWhole) {
  // No event filter: raw line feeds inside a JSON string make the bodies
  // invalid JSON, which is still written, as one line each.
  auto listener = startOnFreePort();
  constexpr int kPosts = 64;
  std::vector<std::string> bodies;
  for (int i = 0; i < kPosts; ++i) {
    // ~200 KiB each, with line feeds inside, distinct per request.
    std::string filler(200 * 1024, static_cast<char>('a' + i % 26));
    // Line feeds sit at 1000, 5096, 9192 and so on, 50 in each filler. The letters repeat after 26
    // bodies, so it is the number n that keeps all bodies distinct.
    for (size_t at = 1000; at < filler.size(); at += 4096) filler[at] = '\n';
    bodies.push_back(R"({"event":"big","n":)" + std::to_string(i) + R"(,"text":")" + filler + "\"}");
  }
  std::vector<std::thread> threads;
  // Sized before the threads start: each thread writes only its own element and the vector never
  // reallocates, so no lock is needed.
  std::vector<int> statuses(kPosts, 0);
  for (int i = 0; i < kPosts; ++i) {
    // i is captured by value because the loop changes it while threads run; the vectors are
    // captured by reference and outlive the threads, which are joined below.
    threads.emplace_back([&, i] {
      HttpClient own(30s);
      auto r = own.send(HttpRequest{"POST", wakeupURL(), {{"Content-Type", "application/json"}}, bodies[i]});
      // A request that got no answer is recorded as -1, which fails the check for 200 after the
      // join.
      statuses[i] = r ? r->status : -1;
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kPosts; ++i) EXPECT_EQ(statuses[i], 200) << i;

  // Every entry is one line, "WAKEUP " and the body (which has raw line
  // feeds, so it is no JSON) as one JSON string.
  const std::string file = readAll(logFile);
  // The order of arrival is not fixed, so entries are compared without order. A multiset also
  // counts repeats, where a plain set would hide a body written twice.
  std::multiset<std::string> seen;
  size_t at = 0;
  while (at < file.size()) {
    // 7 is the length of "WAKEUP ". If two writes were mixed, some line would not start with it;
    // the test stops there, as later offsets would mean nothing.
    ASSERT_EQ(file.compare(at, 7, "WAKEUP "), 0) << "entry broken at byte " << at;
    const size_t end = file.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    // Takes the text between the prefix and the line feed: an entry at 0 ending at 20 gives 13
    // characters from position 7. With exceptions turned off, invalid JSON yields a discarded
    // value, which is_string() rejects.
    auto value = nlohmann::json::parse(file.substr(at + 7, end - at - 7), nullptr, false);
    ASSERT_TRUE(value.is_string()) << "entry at byte " << at << " is no JSON string";
    // Reading the string undoes the escaping, so the line feeds are raw again and the value can
    // equal the posted body byte for byte.
    seen.insert(value.get<std::string>());
    at = end + 1;
  }
  EXPECT_EQ(seen, std::multiset<std::string>(bodies.begin(), bodies.end()));
}

TEST_F(ListenerTest, StartUpFailures) {
  port = unusedPort();
  const std::string portFlag = std::to_string(port);

  auto noWatch = runTovan({"agent", "wakeup", "--port", portFlag, "--url", wakeupURL()}, options(home.str()));
  EXPECT_EQ(noWatch.exitCode, 1);
  EXPECT_NE(noWatch.err.find("one of --issue, --branch, or --all is required"), std::string::npos) << noWatch.err;

  // The parent directories of the log file do not exist, so opening it fails and the command ends
  // with the path in its message.
  auto badFile = runTovan({"agent", "wakeup", "--all", "--relay", relay.baseURL(), "--port", portFlag, "--url",
                           wakeupURL(), "--log-file", home.file("missing/dir/out.log")},
                          options(home.str()));
  EXPECT_EQ(badFile.exitCode, 1);
  EXPECT_NE(badFile.err.find("opening log file " + home.file("missing/dir/out.log") + ": "), std::string::npos)
      << badFile.err;

  relay.server().on("*", "/register", StandInServer::reply(503, "relay is resting\n", "text/plain"));
  auto refused = runTovan({"agent", "wakeup", "--all", "--relay", relay.baseURL(), "--port", portFlag, "--url",
                           wakeupURL(), "--log-file", logFile},
                          options(home.str()));
  EXPECT_EQ(refused.exitCode, 1);
  // The message carries both the HTTP status and the text of the relay's answer, so the user sees
  // the relay's own reason.
  EXPECT_NE(refused.err.find("registering with relay: relay returned HTTP 503: relay is resting\n"), std::string::npos)
      << refused.err;
  EXPECT_TRUE(relay.registrations().empty());

  // A directory that looks like a slot and is none ends the start, unless
  // both --slot and --port say who the listener is.
  const std::string badSlot = home.file("tovan-slot-01");
  fs::create_directories(badSlot);
  auto misnamed = runTovan({"agent", "wakeup", "--all", "--relay", relay.baseURL(), "--url", wakeupURL()},
                           options(badSlot));
  EXPECT_EQ(misnamed.exitCode, 1);
  EXPECT_NE(misnamed.err.find("Error: \"tovan-slot-01\" is not a slot directory name: expected tovan-slot-N"),
            std::string::npos)
      << misnamed.err;
  EXPECT_TRUE(relay.registrations().empty());
}

TEST_F(ListenerTest, APortInUseEndsTheCommandBeforeRegistering) {
  auto first = startOnFreePort();
  // The second command gets a URL of its own, so a registration made before the port was found
  // busy would show up as a second entry.
  auto second = runTovan({"agent", "wakeup", "--all", "--relay", relay.baseURL(), "--port", std::to_string(port),
                          "--url", "http://127.0.0.1:1/wakeup", "--log-file", home.file("second.log")},
                         options(home.str()));
  EXPECT_EQ(second.exitCode, 1);
  EXPECT_NE(second.err.find("address already in use"), std::string::npos) << second.err;
  // Only the first listener is registered; events still reach it alone.
  auto regs = relay.registrations();
  ASSERT_EQ(regs.size(), 1u);
  EXPECT_EQ(regs[0].url, wakeupURL());
}

// Every registered process renews every few minutes: a renewal that changed
// nothing is said at debug only; one after failed renewals, and one the
// relay took as new (it had lost the registration), at info.
TEST_F(ListenerTest, RefreshesItsRegistrationAndSaysOnlyWhatChanged) {
  port = unusedPort();
  RunOptions o = options(home.str());
  // Shortens the renewal interval so that several renewals fall within the test.
  o.env["TOVAN_TEST_RELAY_REFRESH"] = "50ms";
  auto listener = startTovan({"agent", "wakeup", "--all", "--relay", relay.baseURL(), "--port", std::to_string(port),
                              "--url", wakeupURL(), "--log-file", logFile},
                             o);
  ASSERT_TRUE(listener->waitForOutput("wakeup listener ready on :", 20s)) << listener->err();
  // Waits for three more requests to reach the relay. Without this, the check for silence below
  // could pass simply because no renewal had happened yet.
  relay.server().waitForRequests(relay.server().requests().size() + 3);
  EXPECT_EQ(listener->err().find("relay registration refreshed"), std::string::npos) << listener->err();

  relay.server().on("*", "/register", StandInServer::reply(500, "relay down\n", "text/plain"));
  ASSERT_TRUE(listener->waitForOutput("warning: relay re-register failed: relay returned HTTP 500: relay down\n", 20s))
      << listener->err();
  // Sent while the relay answers 500: failed renewals must not stop the listener from taking
  // notifications.
  post(R"({"event":"still serving"})");
  relay.answerRegistrations();
  ASSERT_TRUE(listener->waitForOutput("info wakeup: relay registration refreshed after ", 20s)) << listener->err();
  // How many renewals failed depends on timing, so the count is not checked, and the text stops
  // where singular and plural would differ.
  EXPECT_NE(listener->err().find(" failed renewal"), std::string::npos) << listener->err();

  relay.forgetRegistrations();
  ASSERT_TRUE(listener->waitForOutput("info wakeup: relay registration restored: the relay no longer had it (it "
                                      "lost its registrations, or this one expired)\n",
                                      20s))
      << listener->err();
  EXPECT_TRUE(relay.waitForRegistration(wakeupURL()));

  // The relay fails again, this time for the deregistration. That gives a warning only; the exit
  // code stays 0.
  relay.server().on("*", "/register", StandInServer::reply(500, "relay down\n", "text/plain"));
  auto result = listener->stop(SIGTERM);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_NE(result.err.find("warning: deregister failed: relay returned HTTP 500: relay down\n"), std::string::npos)
      << result.err;
  EXPECT_EQ(result.err.find("deregistered\n"), std::string::npos);
  // Routine renewals and hops stay below info.
  EXPECT_EQ(result.err.find("info wakeup: relay registration refreshed\n"), std::string::npos) << result.err;
  EXPECT_EQ(result.err.find("hop received"), std::string::npos) << result.err;
  EXPECT_EQ(readAll(logFile), "WAKEUP {\"event\":\"still serving\"}\n");
}

// --log-level debug shows each renewal and each hop with its delivery id
// and event type, never the notification's text.
TEST_F(ListenerTest, DebugLevelShowsRenewalsAndEachHop) {
  port = unusedPort();
  RunOptions o = options(home.str());
  o.env["TOVAN_TEST_RELAY_REFRESH"] = "50ms";
  auto listener = startTovan({"agent", "wakeup", "--all", "--relay", relay.baseURL(), "--port", std::to_string(port),
                              "--url", wakeupURL(), "--log-file", logFile, "--allow-any-commenter", "--log-level",
                              "debug"},
                             o);
  ASSERT_TRUE(listener->waitForOutput("wakeup listener ready on :", 20s)) << listener->err();
  ASSERT_TRUE(listener->waitForOutput("debug wakeup: relay registration refreshed\n", 20s)) << listener->err();

  // The order counts: the second hop repeats the first one's delivery id and must be reported as
  // already written. The last has an event type that is logged as "other" rather than by its own
  // text.
  struct Hop {
    std::string delivery;  // X-Tovan-Delivery; "" for none
    std::string body;
    std::string line;
  } hops[] = {
      {"comment-4711", R"({"event":"issue_comment","repo":"o/r","issue":9,"comment":"the secret words"})",
       "debug wakeup: hop received delivery=comment-4711 event=issue_comment from=127.0.0.1\n"},
      {"comment-4711", R"({"event":"issue_comment","repo":"o/r","issue":9,"comment":"the secret words"})",
       "debug wakeup: delivery written before; not written again delivery=comment-4711\n"},
      {"", R"({"event":"stop","repo":"o/r","issue":9})", "debug wakeup: hop received delivery=none event=stop from=127.0.0.1\n"},
      {"", R"({"event":"something new"})", "debug wakeup: hop received delivery=none event=other from=127.0.0.1\n"},
  };
  for (const auto& h : hops) {
    SCOPED_TRACE(h.line);
    // Built by hand because the delivery id travels in a header. A repeated delivery is answered
    // with 200 like a new one.
    HttpRequest request{"POST", wakeupURL(), {}, h.body};
    if (!h.delivery.empty()) request.headers.push_back({"X-Tovan-Delivery", h.delivery});
    auto r = client.send(request);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(listener->waitForOutput(h.line, 10s)) << listener->err();
  }
  auto result = listener->stop(SIGTERM);
  // Searched in the complete output after the stop, so it covers both hops that carried the
  // comment text.
  EXPECT_EQ(result.err.find("the secret words"), std::string::npos) << result.err;
}

TEST_F(ListenerTest, RelayDeliveriesReachTheListener) {
  auto listener = startOnFreePort({"--repo", "o/r", "--allow-any-commenter"});
  auto deliveries = relay.deliver(R"({"event":"issue_comment","repo":"o/r","issue":9,"comment":"hi"})");
  // One listener is registered, so the relay reports one delivery, with the listener's answer as
  // its status.
  ASSERT_EQ(deliveries.size(), 1u);
  EXPECT_EQ(deliveries[0].status, 200) << deliveries[0].error;
  EXPECT_EQ(readAll(logFile), "WAKEUP {\"event\":\"issue_comment\",\"repo\":\"o/r\",\"issue\":9,\"comment\":\"hi\"}\n");
}

}  // namespace
}  // namespace tovan::testing::agent_e2e
