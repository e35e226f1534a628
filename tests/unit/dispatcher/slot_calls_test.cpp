// The identity check, the POST to a slot, and the Forgejo commenter.
#include <gtest/gtest.h>

#include "fixtures.h"

namespace tovan::dispatcher::test {
namespace {

class SlotCallsTest : public ::testing::Test {
 protected:
  StandInForgejo forge;
  StandInSlot slot{"slot-1"};
  std::unique_ptr<Dispatcher> d = NewDispatcher(configFor({slot.config()}, forge));
};

// The check refuses a wrong name but tolerates a missing one: with status 200, an empty,
// unparsable or nameless body passes. The status is judged first, so the 500 fails although its
// body names the right slot.
TEST_F(SlotCallsTest, IdentityCheckOutcomes) {
  struct Case {
    int status;
    std::string body;
    std::string error;  // empty: passes
  } cases[] = {
      {200, R"({"slot":"slot-1","port":19999})", ""},
      {200, "", ""},
      {200, "not json", ""},
      {200, R"({"port":19999})", ""},
      {200, R"({"slot":""})", ""},
      {200, R"({"slot":7})", ""},  // an unreadable name passes too
      {200, R"({"slot":"slot-2"})", R"(identity mismatch: expected "slot-1", got "slot-2")"},
      {204, "", "healthz returned 204"},
      {500, R"({"slot":"slot-1"})", "healthz returned 500"},
  };
  for (const auto& c : cases) {
    slot.answerHealth(c.status, c.body);
    Error err = d->verifySlotIdentity(slot.config());
    EXPECT_EQ(err.message(), c.error) << c.status << " " << c.body;
  }
}

TEST_F(SlotCallsTest, IdentityCheckOfAnUnreachableOrHangingListener) {
  Error down = d->verifySlotIdentity(downSlot("slot-1"));
  EXPECT_EQ(down.message().rfind("healthz unreachable: Get \"http://127.0.0.1:", 0), 0u) << down.message();

  DispatcherConfig config = configFor({slot.config()}, forge);
  // A separate dispatcher with a 200ms limit is needed because the fixture's one was built with
  // the usual timeout.
  config.slotTimeout = std::chrono::milliseconds(200);
  auto quick = NewDispatcher(config);
  slot.hangHealth();
  Error hung = quick->verifySlotIdentity(slot.config());
  // A timeout reads the same as a refused connection up to this point; the cause follows in the
  // transport's text.
  EXPECT_EQ(hung.message().rfind("healthz unreachable: ", 0), 0u) << hung.message();
  slot.server.release();
}

TEST_F(SlotCallsTest, PostToSlotSendsJsonAndJudgesTheStatus) {
  EXPECT_FALSE(d->postToSlot(slot.config(), R"({"event":"x"})"));
  auto got = slot.wakeups();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body, R"({"event":"x"})");
  EXPECT_EQ(got[0].header("Content-Type"), "application/json");

  // A delivery accepts 204, whereas the identity check above insists on 200.
  slot.answerWakeup(204, "");
  EXPECT_FALSE(d->postToSlot(slot.config(), "{}"));
  // A body of nothing but white space trims to nothing, leaving the message to end after the colon
  // and space.
  slot.answerWakeup(400, "\n");
  EXPECT_EQ(d->postToSlot(slot.config(), "{}").message(), "slot returned HTTP 400: ");
  slot.answerWakeup(503, "  busy right now \n");
  EXPECT_EQ(d->postToSlot(slot.config(), "{}").message(), "slot returned HTTP 503: busy right now");
  Error down = d->postToSlot(downSlot("slot-1"), "{}");
  // With no answer there is no status to report, so the transport error is returned without the
  // "slot returned" wording.
  EXPECT_EQ(down.message().rfind("Post \"http://127.0.0.1:", 0), 0u) << down.message();
}

TEST(CommenterTest, PostsTheCommentWithItsToken) {
  StandInForgejo forge;
  forge.acceptComments("o/r", {42});
  HTTPCommenter commenter(forge.server.baseURL(), "tok-1", std::make_shared<HttpClient>(kCommentTimeout));
  EXPECT_FALSE(commenter.PostComment("o/r", 42, "Picked up <by> & \"me\""));
  auto requests = forge.server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/api/v1/repos/o/r/issues/42/comments");
  EXPECT_EQ(requests[0].header("Authorization"), "token tok-1");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  // header() gives an empty string for a header that was not sent.
  EXPECT_EQ(requests[0].header("Accept"), "");
  EXPECT_EQ(requests[0].body, R"({"body":"Picked up \u003cby\u003e \u0026 \"me\""})");
}

TEST(CommenterTest, RefusalCarriesStatusAndTrimmedBody) {
  StandInForgejo forge;
  HTTPCommenter commenter(forge.server.baseURL(), "tok-1", std::make_shared<HttpClient>(kCommentTimeout));
  Error err = commenter.PostComment("o/r", 7, "x");  // no route: 404 "404 page not found"
  EXPECT_EQ(err.message(), "Forgejo returned HTTP 404: 404 page not found");
  EXPECT_EQ(err.message().find("tok-1"), std::string::npos);
}

TEST(CommenterTest, RepositoryFromAnEventCannotReachAnotherPath) {
  StandInForgejo forge;
  HTTPCommenter commenter(forge.server.baseURL(), "tok-1", std::make_shared<HttpClient>(kCommentTimeout));
  // The name goes into the request path, so it must be exactly owner/name. These cases try dot
  // segments, a missing part, a query and an empty name.
  for (const char* repo : {"../admin", "o/r/../../x", "o", "o/r?x=1", "", "o/.."}) {
    EXPECT_TRUE(commenter.PostComment(repo, 1, "x")) << repo;
  }
  // The refusal comes before anything is sent, so the token does not leave the process either.
  EXPECT_TRUE(forge.server.requests().empty());
}

}  // namespace
}  // namespace tovan::dispatcher::test
