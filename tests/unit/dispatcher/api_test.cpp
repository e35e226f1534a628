// The HTTP API over a real loopback server: paths, methods, the error table,
// the agents' reports, the listings and the broadcast.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/file.h"
#include "core/quote.h"
#include "dispatcher/access.h"
#include "dispatcher/state_file.h"
#include "identity/slot.h"
#include "fixtures.h"

namespace tovan::dispatcher::test {
namespace {

using namespace std::chrono_literals;

class ApiTest : public ::testing::Test {
 protected:
  void serve(std::vector<SlotConfig> slots, std::string stateFile = "") {
    access = std::make_unique<DispatcherAccess>(slots, std::vector<AddressRange>{}, "");
    access->refresh();
    d = NewDispatcher(configFor(std::move(slots), forge, std::move(stateFile)));
    server = std::make_unique<HttpServer>();
    for (auto& route : d->Router()) server->handle(route.path, route.handler);
    server->restrict(access->table(), [](const std::string& line) { logf("dispatcher: {}", line); });
    ASSERT_FALSE(server->listen("0.0.0.0", 0));
    server->start();
  }
  // The server is closed while the dispatcher and the access table still exist, as its handlers
  // may use them until then. The null check covers a test that ends before serve() has created it.
  ~ApiTest() override {
    if (server) server->close();
    server.reset();
  }

  // A transport failure is recorded as a test failure and yields a default response, so callers
  // can compare fields without checking first. Content-Type is sent only with a non-empty body.
  HttpResponse call(const std::string& method, const std::string& path, const std::string& body = "",
                    const std::string& host = "127.0.0.1") {
    HttpRequest r;
    r.method = method;
    r.url = "http://" + host + ":" + std::to_string(server->port()) + path;
    r.body = body;
    if (!body.empty()) r.headers = {{"Content-Type", "application/json"}};
    auto resp = client.send(r);
    EXPECT_TRUE(resp) << resp.error().message();
    return resp ? *resp : HttpResponse{};
  }

  // Declared first and so destroyed last, which lets it outlive the server and the dispatcher that
  // log during teardown.
  LogCapture log;
  StandInForgejo forge;
  tovan::testing::TempDir dir;
  // This limit must outlast the dispatcher's own wait for a hanging slot, or the last test would
  // see a transport error where it expects 200.
  HttpClient client{10s};
  std::unique_ptr<DispatcherAccess> access;
  std::unique_ptr<Dispatcher> d;
  std::unique_ptr<HttpServer> server;
};

TEST_F(ApiTest, ErrorTable) {
  StandInSlot slot("slot-1");
  serve({slot.config()}, dir.file("state.json"));
  struct Case {
    std::string method, path, body;
    int status;
    std::string answer;
  } cases[] = {
      {"GET", "/slot/free", "", 405, "method not allowed\n"},
      {"GET", "/slot/opened-pr", "", 405, "method not allowed\n"},
      {"POST", "/slots", "", 405, "method not allowed\n"},
      {"DELETE", "/queue", "", 405, "method not allowed\n"},
      {"GET", "/broadcast", "", 405, "method not allowed\n"},
      {"PUT", "/wakeup", "{}", 405, "method not allowed\n"},
      {"POST", "/slot/free", "", 400, "slot is required\n"},
      {"POST", "/slot/free", "{}", 400, "slot is required\n"},
      {"POST", "/slot/free", R"({"slot":""})", 400, "slot is required\n"},
      {"POST", "/slot/free", R"({"slot":3})", 400, "slot is required\n"},
      {"POST", "/slot/free", R"({"slot":"slot-1")", 400, "slot is required\n"},
      {"POST", "/slot/free", R"("slot-1")", 400, "slot is required\n"},
      {"POST", "/slot/free", R"({"slot":"slot-9"})", 404, "unknown slot \"slot-9\": this dispatcher's slots are \"slot-1\"\n"},
      {"POST", "/slot/opened-pr", R"({"slot":"slot-1","pr":0})", 400, "slot and pr are required\n"},
      {"POST", "/slot/opened-pr", R"({"slot":"slot-1","pr":-3})", 400, "slot and pr are required\n"},
      {"POST", "/slot/opened-pr", R"({"slot":"slot-1","pr":"15"})", 400, "slot and pr are required\n"},
      {"POST", "/slot/opened-pr", R"({"slot":"slot-1","pr":1.5})", 400, "slot and pr are required\n"},
      {"POST", "/slot/opened-pr", R"({"pr":15})", 400, "slot and pr are required\n"},
      {"POST", "/slot/opened-pr", "not json", 400, "slot and pr are required\n"},
      {"POST", "/slot/opened-pr", R"({"slot":"slot-9","pr":15})", 404, "unknown slot \"slot-9\": this dispatcher's slots are \"slot-1\"\n"},
      {"POST", "/broadcast", "[1,2]", 400, "invalid JSON\n"},
      {"POST", "/broadcast", "hello", 400, "invalid JSON\n"},
      {"POST", "/broadcast", "\"text\"", 400, "invalid JSON\n"},
      {"POST", "/broadcast", R"({"message":")" + std::string(70000, 'x') + R"("})", 400, "invalid JSON\n"},
      {"POST", "/wakeup", std::string(70000, ' ') + "{}", 400, "invalid JSON\n"},
      {"GET", "/slots/", "", 404, "404 page not found\n"},
      {"POST", "/slot/free/extra", R"({"slot":"slot-1"})", 404, "404 page not found\n"},
      {"GET", "/", "", 404, "404 page not found\n"},
  };
  for (const auto& c : cases) {
    HttpResponse resp = call(c.method, c.path, c.body);
    EXPECT_EQ(resp.status, c.status) << c.method << " " << c.path << " " << c.body.substr(0, 60);
    EXPECT_EQ(resp.body, c.answer) << c.method << " " << c.path << " " << c.body.substr(0, 60);
    if (c.status == 405 || c.status == 400) {
      EXPECT_EQ(resp.header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(resp.header("X-Content-Type-Options"), "nosniff");
    }
  }
  // HEAD gets 405 as well (its body is never sent).
  EXPECT_EQ(call("HEAD", "/slots").status, 405);
  // Nothing changed, nothing was persisted, nothing was logged.
  EXPECT_TRUE(slot.wakeups().empty());
  EXPECT_FALSE(std::filesystem::exists(dir.file("state.json")));
  EXPECT_TRUE(log.lines().empty()) << log.all();
  EXPECT_EQ(slotOf(*d, "slot-1").openedPR, 0);
}

// Bodies with a NUL byte after (or inside) an otherwise valid document: the
// whole body must decode, so each is "invalid JSON" and acts on nothing.
TEST_F(ApiTest, BodiesWithANulByteAreInvalidJson) {
  using namespace std::string_literals;
  StandInSlot slot("slot-1");
  serve({slot.config()}, dir.file("state.json"));
  const std::string request =
      R"({"event":"issue_comment","repo":"o/r","issue":42,"user":"alice","comment":"/claude fix it"})";
  const std::string matrix = R"({"event":"matrix_message","user":"@bob:x","comment":"fix it"})";
  const std::string broadcast = R"({"message":"reinstall"})";
  // The s suffix keeps the NUL as part of the string. A plain "\0" literal would be appended as an
  // empty C string, and the body would stay valid.
  struct Case {
    std::string path, body;
  } cases[] = {
      {"/wakeup", request + "\0"s},
      {"/wakeup", request + "\0"s + R"({"event":"pull_request_closed"})"},
      {"/wakeup", request + "\n\0\n"s},
      {"/wakeup", matrix + "\0"s},
      {"/wakeup", "\0"s + request},
      {"/wakeup", R"({"event":"matrix_message","comment":"fix)" + "\0"s + R"( it"})"},
      {"/broadcast", broadcast + "\0"s},
      {"/broadcast", broadcast + "\0garbage"s},
      {"/broadcast", "{}\0"s},
      {"/broadcast", "null\0"s},
  };
  for (const auto& c : cases) {
    HttpResponse resp = call("POST", c.path, c.body);
    // quote() makes the NUL visible as \x00 in a failure message.
    EXPECT_EQ(resp.status, 400) << c.path << " " << quote(c.body);
    EXPECT_EQ(resp.body, "invalid JSON\n") << c.path << " " << quote(c.body);
  }
  // Rejection has to come before any outside effect: no slot is woken or probed, Forgejo gets no
  // request, and neither the queue nor the state file changes.
  EXPECT_TRUE(slot.wakeups().empty());
  EXPECT_TRUE(slot.healthChecks().empty());
  EXPECT_TRUE(forge.server.requests().empty());
  EXPECT_FALSE(std::filesystem::exists(dir.file("state.json")));
  EXPECT_TRUE(queueOf(*d).empty());
  EXPECT_TRUE(log.lines().empty()) << log.all();
  // The same documents without the NUL are acted on.
  EXPECT_EQ(call("POST", "/broadcast", broadcast).status, 200);
  EXPECT_EQ(slot.wakeups().size(), 1u);
}

TEST_F(ApiTest, HealthzAnswersEveryMethod) {
  // The only slot is down, which shows that health reports on the dispatcher itself and not on its
  // slots.
  serve({downSlot("slot-1")});
  for (const char* method : {"GET", "POST", "DELETE", "HEAD", "PUT"}) {
    HttpResponse resp = call(method, "/healthz");
    EXPECT_EQ(resp.status, 200) << method;
    EXPECT_EQ(resp.body, "");
  }
}

TEST_F(ApiTest, SlotAndQueueListings) {
  StandInSlot busy("slot-1");
  serve({busy.config("never-listed-token"), downSlot("slot-2")});
  EXPECT_EQ(call("GET", "/queue").body, "[]\n");

  forge.acceptComments("o/r", {42, 43});
  call("POST", "/wakeup", commentEvent(42, "/claude <fix> & test").toJson());
  call("POST", "/wakeup", commentEvent(43, "/claude later").toJson());
  call("POST", "/slot/opened-pr", R"({"slot":"slot-2","pr":15})");

  HttpResponse slots = call("GET", "/slots");
  EXPECT_EQ(slots.status, 200);
  EXPECT_EQ(slots.header("Content-Type"), "application/json");
  const std::string at = slotOf(*d, "slot-1").assignedAt.rfc3339Nano();
  EXPECT_EQ(slots.body, R"({"queue_length":1,"slots":{"slot-1":{"Config":{"Name":"slot-1","URL":")" +
                            busy.server.baseURL() + R"("},"status":"busy","assigned_issue":42,)"
                            R"("assigned_repo":"o/r","assigned_at":")" + at + R"("},"slot-2":{"Config":)"
                            R"({"Name":"slot-2","URL":")" + d->view()->slots.at("slot-2").config.url +
                            R"("},"status":"free","assigned_at":"0001-01-01T00:00:00Z","opened_pr":15}}})"
                            "\n");
  EXPECT_EQ(slots.body.find("never-listed-token"), std::string::npos);

  HttpResponse queue = call("GET", "/queue");
  EXPECT_EQ(queue.header("Content-Type"), "application/json");
  EXPECT_EQ(queue.body, R"([{"evt":{"event":"issue_comment","repo":"o/r","issue":43,"title":"Issue 43",)"
                        R"("user":"alice","comment":"/claude later"},"intent":"later","position":1,"requester":"alice"}])"
                        "\n");
}

TEST_F(ApiTest, SlotFreeKeepsTheOpenedPullRequestPersistsAndDrains) {
  StandInSlot slot("slot-1");
  const std::string stateFile = dir.file("state.json");
  serve({slot.config()}, stateFile);
  forge.acceptComments("o/r", {42, 43});
  // The single slot takes issue 42, so issue 43 is queued. It stays there through the first free,
  // whose drain fails on the 503, and is assigned after the second.
  call("POST", "/wakeup", commentEvent(42, "/claude one").toJson());
  call("POST", "/wakeup", commentEvent(43, "/claude two").toJson());
  ASSERT_EQ(call("POST", "/slot/opened-pr", R"({"slot":"slot-1","pr":15,"extra":true})").status, 200);
  EXPECT_TRUE(log.has("dispatcher: slot slot-1 recorded opened PR #15"));
  EXPECT_EQ(slotOf(*d, "slot-1").assignedIssue, 42);  // the report changes nothing else
  slot.answerHealth(503, "");                          // keep the drain from taking the slot at once

  // This endpoint reads the first JSON value and ignores what follows, unlike /wakeup and
  // /broadcast, which need the whole body to decode.
  HttpResponse resp = call("POST", "/slot/free", R"({"slot":"slot-1"} trailing text is ignored)");
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, "");
  // The answer came after the save: the file holds the freed slot.
  auto saved = decodeState(*readFile(stateFile));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->slots.at("slot-1").status, "free");
  // Freeing clears the assignment but keeps the pull request number.
  EXPECT_EQ(saved->slots.at("slot-1").openedPR, 15);
  EXPECT_TRUE(saved->slots.at("slot-1").assignedAt.isZero());
  EXPECT_TRUE(log.has("dispatcher: slot slot-1 marked free"));

  // The drain runs in the background after the answer, so the log and the listing are settled only
  // once it has finished.
  d->waitForBackgroundTasks();
  std::string listing = call("GET", "/slots").body;
  EXPECT_NE(listing.find(R"("status":"free","assigned_at":"0001-01-01T00:00:00Z","opened_pr":15)"),
            std::string::npos)
      << listing;
  EXPECT_TRUE(log.has("dispatcher: queue drain: slot slot-1 identity check failed"));

  // Freeing a free slot answers 200, saves and drains again: now it works.
  slot.answerHealth(200, R"({"slot":"slot-1"})");
  EXPECT_EQ(call("POST", "/slot/free", R"({"slot":"slot-1"})").status, 200);
  d->waitForBackgroundTasks();
  EXPECT_EQ(slotOf(*d, "slot-1").assignedIssue, 43);
}

TEST_F(ApiTest, OpenedPullRequestOnAFreeSlotLeavesItFree) {
  const std::string stateFile = dir.file("state.json");
  serve({downSlot("slot-1")}, stateFile);
  // A second report replaces the first: after 15 and then 16, only 16 remains.
  for (int64_t pr : {15, 16}) {
    EXPECT_EQ(call("POST", "/slot/opened-pr", R"({"slot":"slot-1","pr":)" + std::to_string(pr) + "}").status, 200);
    // Saved before the answer, so a restart keeps what was reported.
    auto saved = decodeState(*readFile(stateFile));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->slots.at("slot-1").openedPR, pr);
    EXPECT_EQ(saved->slots.at("slot-1").status, "free");
  }
  SlotState s = slotOf(*d, "slot-1");
  EXPECT_TRUE(s.free());
  EXPECT_EQ(s.openedPR, 16);
}

TEST_F(ApiTest, BroadcastReEncodesTheObjectForEverySlot) {
  StandInSlot a("slot-1"), b("slot-2");
  serve({a.config(), b.config(), downSlot("slot-3")});
  a.hangHealth();  // a broadcast does not check identities

  HttpResponse resp = call("POST", "/broadcast", "{}");
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.header("Content-Type"), "application/json");
  // One unreachable slot neither stops the others nor changes the status; it only counts as
  // failed.
  EXPECT_EQ(resp.body, R"({"failed":1,"sent":2})"
                       "\n");
  EXPECT_EQ(a.wakeups().at(0).body, R"({"event":"broadcast"})");
  EXPECT_EQ(b.wakeups().at(0).body, R"({"event":"broadcast"})");
  EXPECT_EQ(log.count("dispatcher: broadcast to slot slot-3 failed: "), 1);
  EXPECT_EQ(log.count("dispatcher: broadcast sent=2 failed=1"), 1);

  call("POST", "/broadcast", R"({"message":"reinstall <now>","event":"notice","n":1.0,"big":9007199254740993,"x":[true,null]})");
  EXPECT_EQ(a.wakeups().at(1).body,
            R"({"big":9007199254740992,"event":"notice","message":"reinstall \u003cnow\u003e","n":1,"x":[true,null]})");

  // An "event" that is present stays, whatever its value.
  call("POST", "/broadcast", R"({"event":null,"b":"x"})");
  EXPECT_EQ(a.wakeups().at(2).body, R"({"b":"x","event":null})");

  // JSON null is taken as an empty object.
  EXPECT_EQ(call("POST", "/broadcast", "null").status, 200);
  EXPECT_EQ(a.wakeups().at(3).body, R"({"event":"broadcast"})");
  a.server.release();
}

TEST_F(ApiTest, BroadcastIsOnlyAcceptedFromLoopback) {
  StandInSlot a("slot-1");
  serve({a.config()});
  auto ip = lanIP();
  if (!ip) GTEST_SKIP() << "no LAN address on this host";
  // A connection to the host's own LAN address also has that address as its source, so the server
  // sees a caller that is not loopback although both ends are on one machine.
  HttpResponse resp = call("POST", "/broadcast", "{}", *ip);
  EXPECT_EQ(resp.status, 403);
  EXPECT_EQ(resp.body, "broadcast is only accepted from loopback\n");
  EXPECT_TRUE(a.wakeups().empty());
  // Other endpoints stay open to the network.
  EXPECT_EQ(call("GET", "/slots", "", *ip).status, 200);
}

TEST_F(ApiTest, ListingsAndHealthAnswerWhileAnAssignmentWaitsForAHangingSlot) {
  StandInSlot hanging("slot-1");
  serve({hanging.config()});
  hanging.hangHealth();
  // The async policy forces a separate thread. A deferred call would not start until get(), and
  // the wait for the slot's request below would have nothing to wait for.
  auto stuck = std::async(std::launch::async,
                          [&] { return call("POST", "/wakeup", commentEvent(42, "/claude go").toJson()).status; });
  hanging.server.waitForRequests(1);  // the assignment now holds the lock, waiting
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(call("GET", "/healthz").status, 200);
  EXPECT_EQ(call("GET", "/slots").status, 200);
  EXPECT_EQ(call("GET", "/queue").status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
  // This gives the timing check its meaning: the three answers arrived while the assignment was
  // still blocked, not after it had given up.
  EXPECT_EQ(stuck.wait_for(0ms), std::future_status::timeout);  // still waiting
  EXPECT_EQ(stuck.get(), 200);  // the slot's time-out ends it; the request is queued
  // The timed-out assignment is not lost: its request waits in the queue for a later drain.
  EXPECT_EQ(queueOf(*d).size(), 1u);
  hanging.server.release();
}

}  // namespace
}  // namespace tovan::dispatcher::test
