// Listing a repository's comments as Forgejo pages them, and the rounds of a
// catch-up cut from them.
#include "identity/comment_catch_up.h"

#include <gtest/gtest.h>

#include "core/url_escape.h"
#include "support/forge_comments.h"
#include "support/stand_in_server.h"

namespace tovan {
namespace {

using testing::ForgeComments;
using testing::StandInServer;

Time ago(int64_t seconds, Time now = Time::now()) { return Time::fromUnix(now.unixSeconds() - seconds, 0, 0).utc(); }

struct CatchUpFixture : ::testing::Test {
  StandInServer forge;
  // Built from forge, so forge must stay declared before it: members are constructed in order of
  // declaration and destroyed in reverse.
  ForgeComments comments{forge};
  HttpClient client{std::chrono::seconds(5)};
  void SetUp() override { forge.start(); }
  Result<std::vector<ForgeComment>> listSince(Time since, std::string token = "read-token") {
    return listRepositoryComments(client, forge.baseURL(), token, "o/r", since);
  }
};

TEST_F(CatchUpFixture, EveryPageIsAskedForWithPageAndLimitUntilAShortOne) {
  const Time now = Time::now();
  // Creation times rise by one second with i, from 200 to 81 seconds ago, so there is only one
  // creation order to expect.
  for (int i = 0; i < 120; ++i) comments.add("o/r", 1 + i % 3, "alice", "c" + std::to_string(i), ago(200 - i, now));
  comments.add("other/repo", 1, "alice", "elsewhere", ago(50, now));

  auto got = listSince(ago(500, now));
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->size(), 120u);
  for (int i = 0; i < 120; ++i) EXPECT_EQ((*got)[i].body, "c" + std::to_string(i));  // creation order
  // Index 4 was added to issue 1 + 4 % 3 = 2.
  EXPECT_EQ((*got)[4].issue, 2);
  EXPECT_EQ((*got)[4].login, "alice");

  auto requests = forge.requestsTo("/api/v1/repos/o/r/issues/comments");
  // 120 comments at 50 a page make 50, 50 and 20. The third page is shorter than the limit, which
  // ends the listing without a fourth request.
  ASSERT_EQ(requests.size(), 3u);
  // An RFC 3339 time contains colons, so it is escaped here as it must be in the recorded query.
  // The comparison below is exact, including the order of the parameters.
  const std::string since = escapeQueryComponent(ago(500, now).rfc3339());
  for (int page = 1; page <= 3; ++page) {
    const auto& r = requests[page - 1];
    EXPECT_EQ(r.query, "limit=50&page=" + std::to_string(page) + "&since=" + since) << r.query;
    EXPECT_EQ(r.header("Authorization"), "token read-token");
  }
}

TEST_F(CatchUpFixture, AFullLastPageAsksOnceMoreAndAnEmptyPageEnds) {
  const Time now = Time::now();
  for (int i = 0; i < 50; ++i) comments.add("o/r", 1, "bob", "x", ago(100, now));
  auto got = listSince(ago(500, now), "");
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(got->size(), 50u);
  auto requests = forge.requestsTo("/api/v1/repos/o/r/issues/comments");
  // Fifty comments fill the first page exactly, so nothing on it shows that it was the last; only
  // the empty second page does.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].header("Authorization"), "");  // no token: none sent
}

TEST_F(CatchUpFixture, ACommentStandingOnTwoPagesIsListedOnce) {
  // An edit while the pages are read shifts the rest of the list by one.
  StandInServer shifting;
  shifting.onPrefix("GET", "/api/v1/repos/o/r/issues/comments", [&](const testing::RecordedRequest& r) {
    // The trailing ampersand keeps page=10 from matching, and relies on another parameter
    // following page in the query.
    const bool first = r.query.find("page=1&") != std::string::npos;
    std::string body = "[";
    for (int i = 0; i < 50; ++i) {
      const int id = first ? i + 1 : i + 50;  // id 50 on both pages
      // The second page stops after ten entries, ids 50 to 59. That is below the limit of 50, so
      // no third page is asked for.
      if (!first && i == 10) break;
      if (i != 0) body += ",";
      body += R"({"id":)" + std::to_string(id) + R"(,"body":"b","issue_url":"https://f/o/r/issues/1",)"
              R"("pull_request_url":"","created_at":"2027-01-01T00:00:00Z","updated_at":"2027-01-01T00:00:00Z"})";
    }
    return testing::StandInResponse{200, {}, body + "]"};
  });
  shifting.start();
  auto got = listRepositoryComments(client, shifting.baseURL(), "", "o/r", ago(10));
  ASSERT_TRUE(got.ok()) << got.error().message();
  // 50 + 10 entries, less the second copy of id 50, leave 59.
  EXPECT_EQ(got->size(), 59u);
}

TEST_F(CatchUpFixture, RefusalsAndJunkAreErrorsThatNameTheStepNotTheToken) {
  StandInServer refusing;
  refusing.on("GET", "/api/v1/repos/o/r/issues/comments", StandInServer::reply(403, R"({"message":"forbidden"})"));
  refusing.start();
  auto got = listRepositoryComments(client, refusing.baseURL(), "secret-token", "o/r", ago(10));
  ASSERT_FALSE(got.ok());
  const std::string message = got.error().message();
  EXPECT_NE(message.find("listing the comments of o/r since"), std::string::npos) << message;
  EXPECT_NE(message.find("Forgejo returned HTTP 403: {\"message\":\"forbidden\"}"), std::string::npos) << message;
  EXPECT_EQ(message.find("secret-token"), std::string::npos);

  StandInServer junk;
  // Status 200 alone is not enough: an object in place of the list must be an error, since an
  // empty result would look like a repository with no new comments.
  junk.on("GET", "/api/v1/repos/o/r/issues/comments", StandInServer::reply(200, R"({"not":"a list"})"));
  junk.start();
  got = listRepositoryComments(client, junk.baseURL(), "", "o/r", ago(10));
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().message().find("parsing response"), std::string::npos);
}

TEST(ForgeCommentsTest, PullRequestCommentsCarryTheirNumberAndKind) {
  // Each entry fills one of issue_url and pull_request_url and has the other as an empty string,
  // so the presence of a key does not tell the kind.
  auto got = readForgeComments(
      R"([{"id":7,"body":"on a PR","user":{"login":"Carol"},"html_url":"https://f/o/r/pulls/12#issuecomment-7",)"
      R"("issue_url":"","pull_request_url":"https://f/o/r/pulls/12",)"
      R"("created_at":"2027-01-02T03:04:05+01:00","updated_at":"2027-01-02T03:05:00Z"},)"
      R"({"id":8,"body":"on an issue","user":null,"issue_url":"https://f/o/r/issues/3","pull_request_url":"",)"
      R"("created_at":"2027-01-02T03:04:05Z","updated_at":"2027-01-02T03:04:05Z"}])");
  ASSERT_TRUE(got.ok()) << got.error().message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_TRUE((*got)[0].isPull);
  EXPECT_EQ((*got)[0].issue, 12);
  EXPECT_EQ((*got)[0].login, "Carol");
  // 03:04:05 at +01:00 is 02:04:05 in UTC, so the offset has to be applied and not dropped.
  EXPECT_EQ((*got)[0].created.unixSeconds(), Time::parseRFC3339("2027-01-02T02:04:05Z")->unixSeconds());
  EXPECT_FALSE((*got)[1].isPull);
  EXPECT_EQ((*got)[1].issue, 3);
  // A null user leaves the login empty and does not fail the list.
  EXPECT_EQ((*got)[1].login, "");

  EXPECT_FALSE(readForgeComments(R"([{"id":"seven"}])").ok());
  EXPECT_FALSE(readForgeComments(R"([{"id":1,"created_at":"yesterday"}])").ok());
}

TEST_F(CatchUpFixture, AFirstRoundListsNothingAndStartsAtNow) {
  comments.add("o/r", 1, "alice", "/claude old request", ago(30));
  CommentCatchUp catchUp(CommentCatchUp::forgejoLister(client, forge.baseURL(), "t"), {});
  const Time now = Time::now();
  // std::nullopt means there is no earlier position. poll then returns now as the next one without
  // sending a request, so the comment of 30 seconds ago is not acted on.
  auto round = catchUp.poll("o/r", std::nullopt, now);
  ASSERT_TRUE(round.ok()) << round.error().message();
  EXPECT_FALSE(round->listed);
  EXPECT_TRUE(round->fresh.empty());
  EXPECT_EQ(round->nextPosition, now);
  EXPECT_TRUE(forge.requests().empty());
}

TEST_F(CatchUpFixture, ARoundTakesWhatWasWrittenSinceThePositionWithTheOverlap) {
  const Time now = Time::now();
  const Time position = ago(60, now);
  struct Case {
    std::string body;
    int64_t createdAgo;
    std::optional<int64_t> editedAgo;
    std::string expected;  // "fresh", "old", "" (not in the round)
  };
  // The position is 60 seconds ago and the overlap five, so the bound lies 65 seconds ago and is
  // inclusive: 65 is fresh, 66 is not in the round.
  const std::vector<Case> cases = {
      {"written after the position", 30, {}, "fresh"},
      {"within the overlap", 63, {}, "fresh"},
      {"at the overlap's first second", 65, {}, "fresh"},
      {"before the overlap", 66, {}, ""},
      {"written long before, edited since", 600, 10, ""},
  };
  for (const auto& c : cases) {
    const int64_t id = comments.add("o/r", 5, "dave", c.body, ago(c.createdAgo, now));
    // The edit gives the comment a recent updated time, which is what the listing filters on, so
    // the server does return it. poll has to leave it out by its creation time, 600 seconds ago.
    if (c.editedAgo) comments.edit(id, c.body, ago(*c.editedAgo, now));
  }
  CommentCatchUp catchUp(CommentCatchUp::forgejoLister(client, forge.baseURL(), "t"), {});
  auto round = catchUp.poll("o/r", position, now);
  ASSERT_TRUE(round.ok()) << round.error().message();
  EXPECT_TRUE(round->listed);
  // The next position is the now passed in, not the time of the newest comment found.
  EXPECT_EQ(round->nextPosition, now);
  EXPECT_TRUE(round->tooOld.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const bool inFresh = std::any_of(round->fresh.begin(), round->fresh.end(),
                                     [&](const ForgeComment& f) { return f.body == c.body; });
    EXPECT_EQ(inFresh, c.expected == "fresh");
  }
  // The listing asked from the position minus five seconds.
  auto requests = forge.requestsTo("/api/v1/repos/o/r/issues/comments");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(requests[0].query.find("since=" + escapeQueryComponent(ago(65, now).rfc3339())), std::string::npos) << requests[0].query;
}

TEST_F(CatchUpFixture, CommentsOlderThanTheMaximumAgeAreSetApart) {
  const Time now = Time::now();
  comments.add("o/r", 1, "erin", "two days ago", ago(2 * 86400, now));
  comments.add("o/r", 1, "erin", "an hour ago", ago(3600, now));
  CommentCatchUp catchUp(CommentCatchUp::forgejoLister(client, forge.baseURL(), "t"),
                         {.overlap = std::chrono::seconds(5), .maxAge = std::chrono::hours(24)});
  // A position three days back lets both comments into the listing, so only maxAge parts them: 48
  // hours is over the 24 allowed, one hour is not.
  auto round = catchUp.poll("o/r", ago(3 * 86400, now), now);
  ASSERT_TRUE(round.ok()) << round.error().message();
  ASSERT_EQ(round->tooOld.size(), 1u);
  EXPECT_EQ(round->tooOld[0].body, "two days ago");
  ASSERT_EQ(round->fresh.size(), 1u);
  EXPECT_EQ(round->fresh[0].body, "an hour ago");
}

TEST_F(CatchUpFixture, AFailedListingIsAnErrorAndMovesNothing) {
  forge.stop();
  CommentCatchUp catchUp(CommentCatchUp::forgejoLister(client, forge.baseURL(), "t"), {});
  // With the server stopped the request cannot succeed. The caller gets an error in place of a
  // round, and so no next position to move to.
  auto round = catchUp.poll("o/r", ago(60), Time::now());
  ASSERT_FALSE(round.ok());
  EXPECT_NE(round.error().message().find("listing the comments of o/r"), std::string::npos);
}

// The stand-in itself: what the code above relies on Forgejo doing.
TEST_F(CatchUpFixture, TheStandInFiltersOnTheUpdatedTimeCapsTheLimitAndCountsAll) {
  const Time now = Time::now();
  for (int i = 0; i < 60; ++i) comments.add("o/r", 1, "f", "n" + std::to_string(i), ago(100, now));
  HttpRequest request;
  request.url = forge.baseURL() + "/api/v1/repos/o/r/issues/comments?limit=500";
  auto r = client.send(request);
  ASSERT_TRUE(r.ok());
  // The limit of 500 is cut to 50 without an error. A client that believed it had asked for 500
  // would take this page for a short one and stop too early.
  EXPECT_EQ(readForgeComments(r->body)->size(), 50u);
  // The header counts all 60 matching comments, not the 50 on this page.
  EXPECT_EQ(r->header("X-Total-Count"), "60");
  request.url = forge.baseURL() + "/api/v1/repos/o/r/issues/comments";
  EXPECT_EQ(readForgeComments(client.send(request)->body)->size(), 30u);  // the default limit
  request.url = forge.baseURL() + "/api/v1/repos/o/r/issues/comments?since=" + ago(99, now).rfc3339();
  // The comments date from 100 seconds ago and the filter starts one second later, so none is
  // left.
  EXPECT_EQ(readForgeComments(client.send(request)->body)->size(), 0u);

  comments.addToken("tok", "bot");
  HttpRequest post{"POST", forge.baseURL() + "/api/v1/repos/o/r/issues/9/comments",
                   {{"Authorization", "token tok"}, {"Content-Type", "application/json"}}, R"({"body":"hello"})"};
  auto created = client.send(post);
  ASSERT_TRUE(created.ok());
  EXPECT_EQ(created->status, 201);
  ASSERT_EQ(comments.onIssue("o/r", 9).size(), 1u);
  // The login comes from the token registered above; the posted body names no user.
  EXPECT_EQ(comments.onIssue("o/r", 9)[0].login, "bot");
  // headers[0] is Authorization, so the same post is sent again with only the token changed.
  post.headers[0].value = "token wrong";
  EXPECT_EQ(client.send(post)->status, 401);
}

}  // namespace
}  // namespace tovan
