// `tovan comment` against an HTTPS stand-in Forgejo: the exact request, the
// printed ID, body sources, repository inference and every failure message.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "forgejo_fixture.h"

namespace tovan::testing {
namespace {

using CommentTest = ForgejoCommandTest;
// The repository part matches the origin remote of the fixture's checkout, so a test that names no
// repository reaches this path through inference from git. The 7 is the issue number those tests
// pass.
constexpr const char* kCommentsPath = "/api/v1/repos/owner/name/issues/7/comments";

TEST_F(CommentTest, PostsTheBodyToTheInferredRepositoryAndPrintsOnlyTheID) {
  // The ID needs more than 32 bits (2^32 is 4294967296), so a narrower integer on the way to
  // stdout would print another number.
  forge.on("POST", kCommentsPath, StandInServer::reply(201, R"({"id":9876543210123,"body":"x"})"));
  RunResult r = run({"comment", "7", "--body", "Looks <good> & done"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "9876543210123\n");
  EXPECT_EQ(r.err, "");

  auto got = forge.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].path, kCommentsPath);
  EXPECT_EQ(got[0].query, "");
  EXPECT_EQ(got[0].header("Authorization"), std::string("token ") + kEnvToken);
  EXPECT_EQ(got[0].header("Accept"), "application/json");
  EXPECT_EQ(got[0].header("Content-Type"), "application/json");
  EXPECT_EQ(got[0].body, R"({"body":"Looks \u003cgood\u003e \u0026 done"})");
}

TEST_F(CommentTest, RepositoryArgumentReplacesTheFlag) {
  // With two positional arguments the first is the repository. No comment reply is registered for
  // other/repo yet, so letting --repo win would not produce the ID 1.
  forge.on("POST", "/api/v1/repos/ozrick/tovan/issues/7/comments", StandInServer::reply(201, R"({"id":1})"));
  RunResult r = run({"comment", "ozrick/tovan", "7", "--repo", "other/repo", "--body", "x"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "1\n");

  forge.on("POST", "/api/v1/repos/other/repo/issues/8/comments", StandInServer::reply(201, R"({"id":2})"));
  // With one positional argument the repository comes from --repo, and the plain directory has no
  // origin that could supply it instead. The "+8" must parse as 8 to match the path registered
  // above.
  r = run({"comment", "+8", "--repo", "other/repo", "--body", "x"}, std::nullopt, plainDir());
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "2\n");
}

TEST_F(CommentTest, StdinBodyIsPostedExactlyAsRead) {
  forge.on("POST", kCommentsPath, StandInServer::reply(201, R"({"id":5})"));
  struct Case {
    std::vector<std::string> args;
    std::string stdinText;
    std::string wantBody;
  } cases[] = {
      {{"comment", "7", "--stdin"}, "## Title\n\nline two\n\n", R"({"body":"## Title\n\nline two\n\n"})"},
      // An empty --body counts as absent next to --stdin.
      {{"comment", "7", "--body", "", "--stdin"}, "from stdin", R"({"body":"from stdin"})"},
      // White space only is a body like any other.
      {{"comment", "7", "--stdin"}, " \n\t", R"({"body":" \n\t"})"},
  };
  for (const auto& c : cases) {
    // Drops the requests of the previous case so that the count below is one per case. The reply
    // registered before the loop has to survive this, since each case still expects the ID 5.
    forge.clear();
    RunResult r = run(c.args, c.stdinText);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "5\n");
    auto got = forge.requests();
    ASSERT_EQ(got.size(), 1u);
    // The \n in the expected text is a JSON escape of two characters, while the stdin text holds
    // real newlines. The first case ends in two of them, so trimming the input would show here.
    EXPECT_EQ(got[0].body, c.wantBody);
  }
}

TEST_F(CommentTest, LocalFailuresStopBeforeAnyRequest) {
  struct Case {
    std::vector<std::string> args;
    // Absent and empty differ: nullopt is for cases that give the command no stdin text, while an
    // empty string with --stdin must lead to the empty body message.
    std::optional<std::string> stdinText;
    bool outsideGit;
    std::string message;
  } cases[] = {
      {{"comment", "1", "2", "3"}, std::nullopt, false, "accepts between 1 and 2 arg(s), received 3"},
      {{"comment"}, std::nullopt, false, "accepts between 1 and 2 arg(s), received 0"},
      // The repository is settled before the number is parsed.
      {{"comment", "abc", "--body", "x"}, std::nullopt, true,
       "--repo not set and could not infer from git remote: git remote get-url origin: exit status 128"},
      {{"comment", "abc", "--body", "x"}, std::nullopt, false, "issue must be a positive integer, got \"abc\""},
      {{"comment", "0", "--body", "x"}, std::nullopt, false, "issue must be a positive integer, got \"0\""},
      {{"comment", "o/r", "-4", "--body", "x"}, std::nullopt, false, "issue must be a positive integer, got \"-4\""},
      {{"comment", "7", "--body", "x", "--stdin"}, "ignored", false, "--body and --stdin are mutually exclusive"},
      {{"comment", "7", "--stdin"}, "", false, "comment body is empty; use --body or --stdin"},
      {{"comment", "7"}, std::nullopt, false, "comment body is empty; use --body or --stdin"},
  };
  for (const auto& c : cases) {
    // run() appends --host and its value, which do not count as positional arguments: the bare
    // "comment" case still reports 0 received. An empty directory argument selects the checkout,
    // where the repository can be inferred and the number check is reached.
    RunResult r = run(c.args, c.stdinText, c.outsideGit ? plainDir() : "");
    expectFailure(r, c.message);
    EXPECT_EQ(r.out, "");
  }
  // Requests are not cleared between cases, so this one check covers the whole table.
  EXPECT_TRUE(forge.requests().empty());
}

TEST_F(CommentTest, OriginInAnScpLikeRemoteIsUnderstood) {
  git({"-C", checkout, "remote", "set-url", "origin", "git@forge.example:team/project.git"});
  forge.on("POST", "/api/v1/repos/team/project/issues/3/comments", StandInServer::reply(201, R"({"id":3})"));
  RunResult r = run({"comment", "3", "--body", "x"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "3\n");
}

TEST_F(CommentTest, ServerRefusalsAndBadAnswers) {
  struct Case {
    // The 404 body has spaces before it and newlines after it that the message lacks, so the text
    // is trimmed. An empty body leaves the message ending after the colon and space, and a 302 is
    // reported like any other refusal.
    StandInResponse answer;
    std::string message;
  } cases[] = {
      {{404, {}, "  {\"message\":\"issue does not exist\"}\n\n"},
       "Forgejo returned HTTP 404: {\"message\":\"issue does not exist\"}"},
      {{403, {}, ""}, "Forgejo returned HTTP 403: "},
      {{302, {}, "moved"}, "Forgejo returned HTTP 302: moved"},
  };
  for (const auto& c : cases) {
    // Registering the same method and path again replaces the earlier reply. The lambda refers to
    // an element of cases, which outlives its use because each run finishes within its iteration.
    forge.on("POST", kCommentsPath, [&](const RecordedRequest&) { return c.answer; });
    expectFailure(run({"comment", "7", "--body", "x"}), c.message);
  }

  forge.on("POST", kCommentsPath, StandInServer::reply(201, "<html>created</html>"));
  RunResult r = run({"comment", "7", "--body", "x"});
  EXPECT_EQ(r.exitCode, 1);
  // rfind with position 0 tests for a prefix, which leaves the JSON parser's own wording after the
  // colon open.
  EXPECT_EQ(lastErrorLine(r).rfind("parsing response: ", 0), 0u) << r.err;

  // An ID given as a JSON string is refused, not converted to a number.
  forge.on("POST", kCommentsPath, StandInServer::reply(201, R"({"id":"12"})"));
  r = run({"comment", "7", "--body", "x"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(lastErrorLine(r).rfind("parsing response: ", 0), 0u) << r.err;
}

TEST_F(CommentTest, WithoutAnyTokenItFailsWithTheResolverMessage) {
  env["FORGEJO_TOKEN"] = "";
  // The private HOME has neither a credentials file nor a tea configuration at this point, so no
  // other source can supply a token.
  expectFailure(run({"comment", "7", "--body", "x"}), "no token found; set FORGEJO_TOKEN or configure tea");
  EXPECT_TRUE(forge.requests().empty());
}

TEST_F(CommentTest, UsesTheTeaLoginForTheHostAndInsideASlotTheSlotsOwnTokenFirst) {
  Port443Forwarder forwarder(forge.port());
  if (!forwarder.ok()) GTEST_SKIP() << "cannot listen on 127.0.0.1:443 here";
  env["FORGEJO_TOKEN"] = std::nullopt;
  // The login for another host comes first, so taking the first entry without comparing hosts
  // would send wrong-host.
  writeFile(home.file(".config/tea/config.yml"),
            "logins:\n"
            "  - name: other\n    url: https://elsewhere.example\n    token: wrong-host\n"
            "  - name: local\n    url: https://127.0.0.1\n    token: tea-token\n");
  // The working directory lies one level below tovan-slot-3, the name that keys the credentials
  // file. It is no git checkout, so the runs name o/r themselves.
  std::string slot = home.file("tovan-slot-3/work");
  std::filesystem::create_directories(slot);
  writeFile(home.file("credentials.json"), R"({"tovan-slot-3":{"forgejo_token":"slot-token"}})");
  forge.on("POST", "/api/v1/repos/o/r/issues/7/comments", StandInServer::reply(201, R"({"id":1})"));

  RunResult r = runRaw({"comment", "o/r", "7", "--body", "x", "--host", "127.0.0.1"}, std::nullopt, slot);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // A slot without a saved token of its own still finds the tea login.
  writeFile(home.file("credentials.json"), R"({"tovan-slot-1":{"forgejo_token":"another-slot"}})");
  r = runRaw({"comment", "o/r", "7", "--body", "x", "--host", "127.0.0.1"}, std::nullopt, slot);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto got = forge.requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].header("Authorization"), "token slot-token");
  EXPECT_EQ(got[1].header("Authorization"), "token tea-token");
}

TEST_F(CommentTest, TeaLoginsAreMatchedByTheWholeHostValue) {
  // A --host with a port never equals a login's host name, so the login for
  // 127.0.0.1 does not serve 127.0.0.1:PORT.
  env["FORGEJO_TOKEN"] = std::nullopt;
  writeFile(home.file(".config/tea/config.yml"),
            "logins:\n  - name: local\n    url: https://127.0.0.1:" + std::to_string(forge.port()) +
                "\n    token: tea-token\n");
  expectFailure(run({"comment", "7", "--body", "x"}), "no token found; set FORGEJO_TOKEN or configure tea");
  EXPECT_TRUE(forge.requests().empty());
}

TEST_F(CommentTest, HostIsInsertedUnchangedEvenWithATrailingSlash) {
  forge.on("POST", "//api/v1/repos/owner/name/issues/7/comments", StandInServer::reply(201, R"({"id":4})"));
  RunResult r = runRaw({"comment", "7", "--body", "x", "--host", forge.hostPort() + "/"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto got = forge.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, "//api/v1/repos/owner/name/issues/7/comments");
}

TEST_F(CommentTest, WaitsForASlowServerWithinTheForgejoLimitOnly) {
  // The comment call shares the limit of the other Forgejo calls: a slow
  // server is waited for within it, and given up on past it.
  forge.on("POST", kCommentsPath, delayed(std::chrono::milliseconds(700), {201, {}, R"({"id":77})"}));
  // The 700 ms reply lies between the two limits: 5s lets it through and 100ms cuts it off. Both
  // are far below the 30 seconds that runRaw allows the whole process.
  env["TOVAN_TEST_FORGEJO_TIMEOUT"] = "5s";
  RunResult r = run({"comment", "7", "--body", "x"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "77\n");
  env["TOVAN_TEST_FORGEJO_TIMEOUT"] = "100ms";
  r = run({"comment", "7", "--body", "x"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("context deadline exceeded"), std::string::npos) << r.err;
}

TEST_F(CommentTest, ConnectionFailureIsReportedAsTheTransportError) {
  std::string host = "127.0.0.1:" + std::to_string(unusedPort());
  RunResult r = runRaw({"comment", "7", "--body", "x", "--host", host});
  EXPECT_EQ(r.exitCode, 1);
  // The method and the full URL are fixed, while the reason after them comes from the transport
  // and is left open.
  std::string prefix = "Post \"https://" + host + "/api/v1/repos/owner/name/issues/7/comments\": ";
  EXPECT_EQ(lastErrorLine(r).rfind(prefix, 0), 0u) << r.err;
  // The run does have the token in its environment, so this checks that a transport error does not
  // print it.
  EXPECT_EQ(r.err.find(kEnvToken), std::string::npos);
}

}  // namespace
}  // namespace tovan::testing
