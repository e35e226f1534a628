// Acting only on events the forge confirms: comment commands checked against
// the issue's comment list, closed pull requests against the pull request,
// chat requests over HTTP only from loopback; and a Forgejo that hangs holds
// up nobody but the event it is asked about.
#include <gtest/gtest.h>

#include <future>

#include "dispatcher/access.h"
#include "dispatcher/event_confirmation.h"
#include "fixtures.h"

namespace tovan::dispatcher::test {
namespace {

using namespace std::chrono_literals;

class EventConfirmationTest : public ::testing::Test {
 protected:
  // Registers only the POST that accepts new comments on issue 42; what Forgejo lists for that
  // issue is left to each test.
  EventConfirmationTest() { forge->acceptComments("o/r", {42}); }

  void build(std::string forgeURL = "") {
    DispatcherConfig config = configFor({slot.config()}, *forge);
    // configFor installs TrustEveryEvent, which confirms whatever it is given; without this
    // replacement the refusal tests would have nothing to refuse.
    config.confirmer = std::make_shared<ForgejoEventConfirmer>(
        forgeURL.empty() ? forge->server.baseURL() : forgeURL, kDefaultToken,
        std::make_shared<HttpClient>(std::chrono::seconds(10)));
    d = NewDispatcher(std::move(config));
  }

  // As the server delivers it: its access table first, then the handler.
  ServerResponse wakeup(const WakeupEvent& evt, const std::string& remote = "192.0.2.9") {
    ServerResponse resp;
    ServerRequest req = request("POST", evt.toJson(), remote);
    req.path = "/wakeup";
    DispatcherAccess access({slot.config()}, {}, "");
    // A refusal ends here with 403 and the dispatcher does not see the request, so a test of the
    // handler needs a request that the table admits.
    if (AccessVerdict verdict = access.table()->check(req); !verdict.admitted) {
      resp.text(403, verdict.refusal);
      return resp;
    }
    d->HandleWakeup(req, resp);
    return resp;
  }

  // The dispatcher acted on nothing: no slot call, no comment, no change.
  void expectNothingDone() {
    EXPECT_TRUE(slot.wakeups().empty());
    // An ignored event must not even cause a health probe of the slot, so refusal has to come
    // before any slot is looked at.
    EXPECT_TRUE(slot.healthChecks().empty());
    EXPECT_TRUE(forge->comments().empty());
    EXPECT_EQ(slotOf(*d, "slot-1").status, "free");
    EXPECT_TRUE(queueOf(*d).empty());
  }

  StandInSlot slot{"slot-1"};
  // Held by pointer so that a test can swap in a fresh Forgejo with no listed comments and no
  // recorded requests.
  std::unique_ptr<StandInForgejo> forge = std::make_unique<StandInForgejo>();
  LogCapture log;
  std::unique_ptr<Dispatcher> d;
};

TEST_F(EventConfirmationTest, CommentCommandsNeedTheirCommentOnTheIssue) {
  const auto old = Time::fromUnix(Time::now().unixSeconds() - 20 * 60, 0, 0);
  struct Case {
    const char* name;
    std::function<void(StandInForgejo&)> forge;  // what Forgejo lists
    std::string reason;                          // in the refusal; empty: acted on
  } cases[] = {
      {"listed", [](StandInForgejo& f) { f.listComment("o/r", 42, 1, "alice", "please /claude fix it"); }, ""},
      {"login in other case", [](StandInForgejo& f) { f.listComment("o/r", 42, 1, "Alice", "/claude fix it"); }, ""},
      {"no command listed", [](StandInForgejo& f) { f.listComment("o/r", 42, 1, "alice", "looks good"); },
       "no comment by \"alice\" since "},
      {"nothing listed", [](StandInForgejo& f) { f.server.on("GET", "/api/v1/repos/o/r/issues/42/comments",
                                                             StandInServer::reply(200, "[]")); },
       "no comment by \"alice\" since "},
      {"another author", [](StandInForgejo& f) { f.listComment("o/r", 42, 1, "mallory", "/claude fix it"); },
       "no comment by \"alice\" since "},
      {"another command", [](StandInForgejo& f) { f.listComment("o/r", 42, 1, "alice", "/claude fix that"); },
       "no comment by \"alice\" since "},
      {"older than the window",
       [&](StandInForgejo& f) { f.listComment("o/r", 42, 1, "alice", "/claude fix it", old); },
       "no comment by \"alice\" since "},
      {"Forgejo refuses",
       [](StandInForgejo& f) {
         f.server.on("GET", "/api/v1/repos/o/r/issues/42/comments", StandInServer::reply(500, "boom\n"));
       },
       "listing comments: Forgejo returned HTTP 500: boom"},
      {"Forgejo answers no list",
       [](StandInForgejo& f) {
         f.server.on("GET", "/api/v1/repos/o/r/issues/42/comments", StandInServer::reply(200, R"({"id":1})"));
       },
       "listing comments: parsing response: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The old dispatcher goes before the Forgejo it points at is replaced. Each case also needs a
    // new one, as the cases reuse comment id 1, which a confirmer accepts once, and an accepted
    // command leaves the slot busy.
    d.reset();
    forge = std::make_unique<StandInForgejo>();
    forge->acceptComments("o/r", {42});
    // The slot is shared by all cases, so requests recorded in an earlier case would spoil the
    // counts below.
    slot.server.clear();
    log.clear();
    c.forge(*forge);
    build();

    EXPECT_EQ(wakeup(commentEvent(42, "/claude fix it")).status, 200);
    auto lists = forge->commentLists();
    // One event costs one listing, whether it ends up confirmed or refused.
    ASSERT_EQ(lists.size(), 1u);
    EXPECT_EQ(lists[0].header("Authorization"), std::string("token ") + kDefaultToken);
    if (c.reason.empty()) {
      ASSERT_EQ(slot.messages().size(), 1u);
      EXPECT_EQ(slot.messages()[0]["intent"], "fix it");
      EXPECT_EQ(slotOf(*d, "slot-1").status, "busy");
      EXPECT_EQ(forge->comments().size(), 1u);
      continue;
    }
    expectNothingDone();
    EXPECT_EQ(log.count("dispatcher: ignoring /claude command from user=\"alice\" on repo=\"o/r\" issue=42: "), 1)
        << log.all();
    EXPECT_TRUE(log.has(c.reason)) << log.all();
    // With a single line captured, the refusal prefix and the reason checked above must stand in
    // that same line.
    EXPECT_EQ(log.lines().size(), 1u) << log.all();
  }
}

TEST_F(EventConfirmationTest, TheListIsAskedForTheWindowAndEachCommentCommandsOnce) {
  forge->listComment("o/r", 42, 1, "alice", "/claude fix it");
  build();
  ASSERT_EQ(wakeup(commentEvent(42, "/claude fix it")).status, 200);
  ASSERT_EQ(slot.messages().size(), 1u);

  // The query names only what Forgejo reads: since, ten minutes back, UTC.
  auto lists = forge->commentLists();
  ASSERT_EQ(lists.size(), 1u);
  // rfind with position 0 tests for a prefix; the substr(6) below then cuts off the six characters
  // of "since=".
  ASSERT_EQ(lists[0].query.rfind("since=", 0), 0u) << lists[0].query;
  EXPECT_EQ(lists[0].query.find('&'), std::string::npos) << lists[0].query;
  auto since = Time::parseRFC3339(lists[0].query.substr(6));
  ASSERT_TRUE(since) << lists[0].query;
  const int64_t back = Time::now().unixSeconds() - since->unixSeconds();
  // The clock is read again after the request, so the distance can only be 600 seconds or slightly
  // more: asked at 1000 for since=400 and checked at 1003, it is 603. The upper bound leaves a
  // minute for a slow run.
  EXPECT_GE(back, 600);
  EXPECT_LE(back, 660);

  // The same event again (a replay): its comment has been used.
  log.clear();
  EXPECT_EQ(wakeup(commentEvent(42, "/claude fix it")).status, 200);
  EXPECT_EQ(slot.messages().size(), 1u);
  // The slot does take further messages for this issue, as the next step shows, so the unchanged
  // count comes from the used comment and not from a busy slot.
  EXPECT_TRUE(log.has("comment 1 has already been acted on")) << log.all();

  // A second comment with the same words is a new command (a follow-up).
  forge->listComment("o/r", 42, 2, "alice", "/claude fix it");
  // Comment 1 is still listed and still matches, so the search must pass over the used one and
  // settle on comment 2.
  EXPECT_EQ(wakeup(commentEvent(42, "/claude fix it")).status, 200);
  EXPECT_EQ(slot.messages().size(), 2u);
}

TEST_F(EventConfirmationTest, StopsNeedTheirCommentToo) {
  forge->listComment("o/r", 42, 1, "alice", "/claude fix it");
  build();
  ASSERT_EQ(wakeup(commentEvent(42, "/claude fix it")).status, 200);
  ASSERT_EQ(slotOf(*d, "slot-1").status, "busy");
  // Baseline that includes the comment posted for the first command; the refused stop must not add
  // to it.
  const size_t ackCount = forge->comments().size();

  // Not listed: the slot keeps working, no stop message, no acknowledgement.
  EXPECT_EQ(wakeup(commentEvent(42, "/claude stop")).status, 200);
  EXPECT_EQ(slotOf(*d, "slot-1").status, "busy");
  EXPECT_EQ(slot.messages().size(), 1u);
  EXPECT_EQ(forge->comments().size(), ackCount);
  EXPECT_TRUE(log.has("dispatcher: ignoring /claude command from user=\"alice\" on repo=\"o/r\" issue=42")) << log.all();

  // Written in capitals while the event says "stop": the two count as the same command.
  forge->listComment("o/r", 42, 2, "alice", "/claude STOP");
  EXPECT_EQ(wakeup(commentEvent(42, "/claude stop")).status, 200);
  EXPECT_EQ(slotOf(*d, "slot-1").status, "free");
  ASSERT_EQ(slot.messages().size(), 2u);
  EXPECT_EQ(slot.messages()[1]["event"], "stop");
  // It names the confirming comment in its marker, though the event named none.
  EXPECT_EQ(forge->comments().back().body, "Stopping work on this issue.\n\n<!-- tovan:ack 2 stop -->");
}

TEST_F(EventConfirmationTest, ClosedPullRequestStopsOnlyWhenForgejoReportsItClosed) {
  forge->listComment("o/r", 42, 1, "alice", "/claude fix it");
  build();
  ASSERT_EQ(wakeup(commentEvent(42, "/claude fix it")).status, 200);
  // The slot must be at work on 42 first, otherwise a wrongly accepted close would have nothing to
  // stop and the refusals would prove little.
  ASSERT_EQ(slotOf(*d, "slot-1").status, "busy");
  WakeupEvent closed;
  closed.event = "pull_request_closed";
  closed.repo = "o/r";
  closed.issue = 42;
  // The event itself claims "closed"; the refusals below show that this claim carries no weight
  // against Forgejo's answer.
  closed.status = "closed";

  struct Case {
    const char* name;
    std::function<void()> forgeSays;
    std::string reason;
  } refusals[] = {
      {"open", [&] { forge->pullRequest("o/r", 42, "open"); }, "pull request #42 is \"open\""},
      {"unknown", [&] {
         forge->server.on("GET", "/api/v1/repos/o/r/pulls/42", StandInServer::reply(404, R"({"message":"not found"})"));
       },
       "Forgejo returned HTTP 404"},
  };
  // The refusals run before the confirmed close because each one expects the slot to be busy still
  // and its message count to stay at one.
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    log.clear();
    c.forgeSays();
    EXPECT_EQ(wakeup(closed).status, 200);
    EXPECT_EQ(slotOf(*d, "slot-1").status, "busy");
    EXPECT_EQ(slot.messages().size(), 1u);
    EXPECT_EQ(log.count("dispatcher: ignoring pull_request_closed for PR#42 on repo=\"o/r\": "), 1) << log.all();
    EXPECT_TRUE(log.has(c.reason)) << log.all();
    EXPECT_FALSE(log.has("stopping any assigned slot"));
  }
  forge->pullRequest("o/r", 42, "closed", true);
  EXPECT_EQ(wakeup(closed).status, 200);
  EXPECT_EQ(slotOf(*d, "slot-1").status, "free");
  ASSERT_EQ(slot.messages().size(), 2u);
  EXPECT_EQ(slot.messages()[1]["event"], "stop");
}

TEST_F(EventConfirmationTest, ForgejoDownConfirmsNothing) {
  // Nothing listens on this port, so both lookups fail at the connection and not with an HTTP
  // status.
  build("http://127.0.0.1:" + std::to_string(tovan::testing::unusedPort()));
  EXPECT_EQ(wakeup(commentEvent(42, "/claude fix it")).status, 200);
  WakeupEvent closed;
  closed.event = "pull_request_closed";
  closed.repo = "o/r";
  closed.issue = 42;
  EXPECT_EQ(wakeup(closed).status, 200);
  expectNothingDone();
  EXPECT_TRUE(log.has("listing comments: ")) << log.all();
  EXPECT_TRUE(log.has("looking up the pull request: ")) << log.all();
}

TEST_F(EventConfirmationTest, ChatRequestsOverHttpOnlyFromLoopback) {
  build();
  // A private address is no more loopback than a public one, and neither is an IPv4 address in its
  // IPv6-mapped form.
  for (const char* remote : {"192.0.2.9", "10.0.0.1", "::ffff:192.0.2.9"}) {
    ServerResponse resp = wakeup(matrixEvent("fix it"), remote);
    EXPECT_EQ(resp.status, 403) << remote;
    EXPECT_EQ(resp.body, "matrix_message is only accepted from loopback\n");
  }
  expectNothingDone();
  // The refusal is decided from the remote address alone, without asking Forgejo.
  EXPECT_TRUE(forge->server.requests().empty());

  EXPECT_EQ(wakeup(matrixEvent("fix it"), "127.0.0.1").status, 200);
  ASSERT_EQ(slot.messages().size(), 1u);
  EXPECT_EQ(slot.messages()[0]["intent"], "fix it");
  // The embedded sync loop hands its requests over in-process, unchecked.
  d->handleMatrixMessage(matrixEvent("more"));
  EXPECT_EQ(slot.messages().size(), 2u);
}

// The confirmation runs before the dispatcher's lock: while Forgejo hangs on
// one event, listings, reports, health and other requests go on.
TEST_F(EventConfirmationTest, AHangingForgejoHoldsUpOnlyItsOwnEvent) {
  StandInSlot other("slot-2");
  DispatcherConfig config = configFor({slot.config(), other.config()}, *forge);
  // The 30 second timeout must outlast the calls made during the hang; if the lookup gave up
  // earlier, the held request would finish too soon and the check that it is still pending would
  // fail.
  config.confirmer = std::make_shared<ForgejoEventConfirmer>(forge->server.baseURL(), kDefaultToken,
                                                             std::make_shared<HttpClient>(std::chrono::seconds(30)));
  d = NewDispatcher(std::move(config));
  HttpServer server;
  for (auto& route : d->Router()) server.handle(route.path, route.handler);
  // listen returns an error that is false on success. Port 0 lets the system pick a free port,
  // which call() reads back from server.port().
  ASSERT_FALSE(server.listen("127.0.0.1", 0));
  server.start();
  HttpClient client(30s);
  auto call = [&](const std::string& method, const std::string& path, const std::string& body = "") {
    HttpRequest r;
    r.method = method;
    r.url = "http://127.0.0.1:" + std::to_string(server.port()) + path;
    r.body = body;
    auto resp = client.send(r);
    // -1 stands for no response at all, so a failed connection cannot pass for an HTTP status.
    return resp ? resp->status : -1;
  };
  forge->server.on("GET", "/api/v1/repos/o/r/issues/42/comments", forge->server.hang());
  // std::launch::async is needed: a deferred task would not start until get(), and the wait for
  // Forgejo's first request would have nothing to wait for.
  auto held = std::async(std::launch::async, [&] { return call("POST", "/wakeup", commentEvent(42, "/claude fix it").toJson()); });
  // Makes sure the confirmation is already hanging before the other calls start; otherwise they
  // might simply run ahead of it.
  forge->server.waitForRequests(1);
  ASSERT_EQ(forge->commentLists().size(), 1u);

  EXPECT_EQ(call("GET", "/healthz"), 200);
  EXPECT_EQ(call("GET", "/slots"), 200);
  EXPECT_EQ(call("GET", "/queue"), 200);
  EXPECT_EQ(call("POST", "/slot/opened-pr", R"({"slot":"slot-2","pr":9})"), 200);
  // A request that needs the lock and a slot is assigned meanwhile.
  EXPECT_EQ(call("POST", "/wakeup", matrixEvent("chat request").toJson()), 200);
  // Either slot may take the chat request, so the sum is checked and not one particular slot.
  EXPECT_EQ(slot.wakeups().size() + other.wakeups().size(), 1u);
  // A zero wait only polls. Timeout means the held request is still open, so the calls above were
  // answered during the hang and not after it.
  EXPECT_EQ(held.wait_for(0s), std::future_status::timeout);

  forge->server.release();  // Forgejo answers 503: refused
  EXPECT_EQ(held.get(), 200);
  // Still the chat request alone: the held command reached no slot once its confirmation failed.
  EXPECT_EQ(slot.wakeups().size() + other.wakeups().size(), 1u);
  EXPECT_TRUE(log.has("listing comments: Forgejo returned HTTP 503")) << log.all();
  server.close();
}

}  // namespace
}  // namespace tovan::dispatcher::test
