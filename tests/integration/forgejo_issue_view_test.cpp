// `tovan issue view` against an HTTPS stand-in Forgejo: the requests, the
// exact Markdown-flavoured output, the comments block and its failures.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "forgejo_fixture.h"

namespace tovan::testing {
namespace {

using IssueViewTest = ForgejoCommandTest;
// Issue 112 of the repository named by the checkout's origin, so the tests using this path without
// a repository argument also exercise inference.
constexpr const char* kIssuePath = "/api/v1/repos/owner/name/issues/112";
constexpr const char* kIssueCommentsPath = "/api/v1/repos/owner/name/issues/112/comments";

// Chosen so that wrong choices show in the output. The creation time is already 04:30 on 8 March
// in UTC, so printing 2024-03-07 proves the given offset was kept. The login differs from the full
// name, and the title has characters that must be printed unescaped.
constexpr const char* kIssue = R"({
  "id": 9001, "number": 112, "title": "Upload <fails> on retry", "state": "open",
  "body": "Steps:\n1. upload\n2. retry\n",
  "user": {"id": 3, "login": "alice", "full_name": "Alice"},
  "created_at": "2024-03-07T23:30:00-05:00",
  "html_url": "https://forge.example/owner/name/issues/112",
  "labels": [], "comments": 2
})";

// Builds an array of comments numbered from 1 to count; zero gives an empty array. The minute is i
// % 10 so that it stays one digit after the literal 0: comment 12 is dated 09:02 and comment 50 is
// dated 09:00.
std::string commentsJson(int count) {
  std::string out = "[";
  for (int i = 1; i <= count; ++i) {
    if (i > 1) out += ",";
    out += R"({"id":)" + std::to_string(i) + R"(,"body":"comment )" + std::to_string(i) +
           R"(","user":{"login":"bob"},"created_at":"2024-03-08T09:0)" + std::to_string(i % 10) +
           R"(:00+09:00"})";
  }
  return out + "]";
}

TEST_F(IssueViewTest, PrintsHeadingAuthorLineAndBody) {
  forge.on("GET", kIssuePath, StandInServer::reply(200, kIssue));
  RunResult r = run({"issue", "view", "112"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The body's own final newline is kept and one more is added, which leaves the blank line at the
  // end.
  EXPECT_EQ(r.out,
            "# #112 Upload <fails> on retry (open)\n\n"
            "@alice \u00b7 2024-03-07 \u00b7 https://forge.example/owner/name/issues/112\n\n"
            "Steps:\n1. upload\n2. retry\n\n");
  EXPECT_EQ(r.err, "");
  auto got = forge.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "GET");
  EXPECT_EQ(got[0].path, kIssuePath);
  EXPECT_EQ(got[0].query, "");
  EXPECT_EQ(got[0].header("Authorization"), std::string("token ") + kEnvToken);
  EXPECT_EQ(got[0].header("Accept"), "application/json");
  // A GET carries no body, so unlike the comment POST it must not declare a content type.
  EXPECT_EQ(got[0].header("Content-Type"), "");
  EXPECT_EQ(got[0].body, "");
}

TEST_F(IssueViewTest, CommentsFollowInServerOrderWithTheirOwnOffset) {
  forge.on("GET", kIssuePath, StandInServer::reply(200, kIssue));
  // The two times use different offsets and each is printed as written: 00:05+09:00 stays
  // 2024-03-08 00:05, although in UTC it is still 15:05 on the day before.
  forge.on("GET", kIssueCommentsPath, StandInServer::reply(200, R"([
    {"id": 10, "body": "First **look**", "user": {"login": "bob"}, "created_at": "2024-03-08T00:05:00+09:00"},
    {"id": 11, "body": "", "user": {"login": "carol"}, "created_at": "2024-03-08T14:59:59Z"}
  ])"));
  RunResult r = run({"issue", "view", "112", "--comments"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // A comment block is a newline, the rule, the author line, a blank line, the body and a newline.
  // For the second comment the body is empty, so its author line is followed by three newlines.
  EXPECT_EQ(r.out,
            "# #112 Upload <fails> on retry (open)\n\n"
            "@alice \u00b7 2024-03-07 \u00b7 https://forge.example/owner/name/issues/112\n\n"
            "Steps:\n1. upload\n2. retry\n\n"
            "\n---\n**@bob** \u00b7 2024-03-08 00:05\n\nFirst **look**\n"
            "\n---\n**@carol** \u00b7 2024-03-08 14:59\n\n\n");
  auto got = forge.requests();
  ASSERT_EQ(got.size(), 2u);
  // The issue is read first and its comments second; later tests depend on this order when the
  // second read fails.
  EXPECT_EQ(got[1].path, kIssueCommentsPath);
  EXPECT_EQ(got[1].query, "limit=50");
  EXPECT_EQ(got[1].header("Authorization"), std::string("token ") + kEnvToken);
}

TEST_F(IssueViewTest, RepositoryArgumentSelectsTheRepository) {
  // This answer has no body field at all, which must print the same placeholder as an empty body.
  forge.on("GET", "/api/v1/repos/ozrick/tovan/issues/5", StandInServer::reply(200, R"({"number":5,"title":"T",
    "state":"closed","user":{"login":"u"},"created_at":"2023-01-02T03:04:05Z","html_url":"h"})"));
  // The argument must win over --repo, and outside a checkout there is no origin that could help.
  RunResult r = run({"issue", "view", "ozrick/tovan", "5", "--repo", "x/y"}, std::nullopt, plainDir());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "# #5 T (closed)\n\n@u \u00b7 2023-01-02 \u00b7 h\n\n_(no body)_\n");
}

// A missing created_at is not an error: it prints as the zero date 0001-01-01. An empty comment
// list adds nothing after the issue, not even a separator.
TEST_F(IssueViewTest, EmptyBodyMissingDateAndNoComments) {
  forge.on("GET", kIssuePath, StandInServer::reply(200, R"({"number":112,"title":"T","state":"open",
    "body":"","user":{"login":"u"},"html_url":"h"})"));
  forge.on("GET", kIssueCommentsPath, StandInServer::reply(200, "[]"));
  RunResult r = run({"issue", "view", "112", "--comments"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "# #112 T (open)\n\n@u \u00b7 0001-01-01 \u00b7 h\n\n_(no body)_\n");
}

TEST_F(IssueViewTest, AsksForOnePageOfFiftyComments) {
  forge.on("GET", kIssuePath, StandInServer::reply(200, kIssue));
  // The stand-in honours the limit like the server: 60 exist, 50 are listed.
  forge.on("GET", kIssueCommentsPath, [](const RecordedRequest& req) {
    int limit = req.query == "limit=50" ? 50 : 60;
    return StandInResponse{200, {}, commentsJson(limit)};
  });
  RunResult r = run({"issue", "view", "112", "--comments"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  size_t blocks = 0;
  // Counts comment blocks by their separator line, stepping one character past each match to find
  // the next.
  for (size_t at = r.out.find("\n---\n"); at != std::string::npos; at = r.out.find("\n---\n", at + 1)) ++blocks;
  EXPECT_EQ(blocks, 50u);
  // Comment 50 is the last of the page, so finding it shows that the page was printed to its end.
  EXPECT_NE(r.out.find("\n---\n**@bob** \u00b7 2024-03-08 09:00\n\ncomment 50\n"), std::string::npos);
  // A full page of 50 must not lead to a request for a second one.
  EXPECT_EQ(forge.requestsTo(kIssueCommentsPath).size(), 1u);
}

// Runs through failures of the first read, then of the second. Registering a path again replaces
// its answer, and the issue answer set before the comment failures serves both of them.
TEST_F(IssueViewTest, FailuresAndWhatStaysPrinted) {
  forge.on("GET", kIssuePath, StandInServer::reply(404, "{\"message\":\"The target couldn't be found.\"}\n"));
  RunResult r = run({"issue", "view", "112"});
  expectFailure(r, "Forgejo returned HTTP 404: {\"message\":\"The target couldn't be found.\"}");
  // When the issue itself cannot be read, standard output stays empty.
  EXPECT_EQ(r.out, "");

  forge.on("GET", kIssuePath, StandInServer::reply(200, R"({"number":"112"})"));
  r = run({"issue", "view", "112"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(lastErrorLine(r).rfind("parsing response: ", 0), 0u) << r.err;

  // The issue is printed before the comments are fetched, so a failing second read leaves it on
  // standard output while the exit code is still 1. No separator may appear, as no comment was
  // printed.
  forge.on("GET", kIssuePath, StandInServer::reply(200, kIssue));
  forge.on("GET", kIssueCommentsPath, StandInServer::reply(500, "boom\n"));
  r = run({"issue", "view", "112", "--comments"});
  expectFailure(r, "fetching comments: Forgejo returned HTTP 500: boom");
  EXPECT_EQ(r.out.rfind("# #112 Upload <fails> on retry (open)\n", 0), 0u) << "the issue stays printed";
  EXPECT_EQ(r.out.find("---"), std::string::npos);

  // An object where a list is expected fails in parsing, and the message carries both prefixes,
  // from the outer step to the inner one.
  forge.on("GET", kIssueCommentsPath, StandInServer::reply(200, R"({"not":"a list"})"));
  r = run({"issue", "view", "112", "--comments"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(lastErrorLine(r).rfind("fetching comments: parsing response: ", 0), 0u) << r.err;
}

TEST_F(IssueViewTest, ArgumentFailuresStopBeforeAnyRequest) {
  // The word x gives two different messages depending on the directory, because the repository is
  // settled before the number. With o/r given, running outside git does no harm and 1e3 is refused
  // as a number, not read as 1000.
  struct Case {
    std::vector<std::string> args;
    bool outsideGit;
    std::string message;
  } cases[] = {
      {{"issue", "view", "a", "b", "c"}, false, "accepts between 1 and 2 arg(s), received 3"},
      {{"issue", "view", "x"}, true,
       "--repo not set and could not infer from git remote: git remote get-url origin: exit status 128"},
      {{"issue", "view", "x"}, false, "issue must be a positive integer, got \"x\""},
      {{"issue", "view", "o/r", "1e3"}, true, "issue must be a positive integer, got \"1e3\""},
  };
  for (const auto& c : cases) {
    RunResult r = run(c.args, std::nullopt, c.outsideGit ? plainDir() : "");
    expectFailure(r, c.message);
  }
  // Requests add up over the loop, so one check at the end covers every case.
  EXPECT_TRUE(forge.requests().empty());
}

// Both reads share the limit of the other Forgejo calls: a slow server is
// waited for within it, and given up on past it.
TEST_F(IssueViewTest, WaitsForASlowServerWithinTheForgejoLimitOnly) {
  // Two delays of 700 ms add up to 1.4 s, below 5s whether the limit counts per request or for
  // both together. With 100ms the first read already runs out of time.
  forge.on("GET", kIssuePath, delayed(std::chrono::milliseconds(700), {200, {}, kIssue}));
  forge.on("GET", kIssueCommentsPath, delayed(std::chrono::milliseconds(700), {200, {}, "[]"}));
  env["TOVAN_TEST_FORGEJO_TIMEOUT"] = "5s";
  RunResult r = run({"issue", "view", "112", "--comments"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out.rfind("# #112 ", 0), 0u);
  env["TOVAN_TEST_FORGEJO_TIMEOUT"] = "100ms";
  r = run({"issue", "view", "112", "--comments"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("context deadline exceeded"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace tovan::testing
