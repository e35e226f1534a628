// `tovan pr merge` against an HTTPS stand-in Forgejo: the merge body, the
// 200/204 rule and the refusal message.
#include <string>

#include <gtest/gtest.h>

#include "forgejo_fixture.h"

namespace tovan::testing {
namespace {

using PRMergeTest = ForgejoCommandTest;
// The number from the command line appears only in the path, so a handler here also checks that
// "12" was placed correctly.
constexpr const char* kMergePath = "/api/v1/repos/owner/name/pulls/12/merge";

// An empty 204 has no JSON to parse, so the success line must be built from the command's own
// argument.
TEST_F(PRMergeTest, SquashByDefaultAndAnEmpty204IsSuccess) {
  forge.on("POST", kMergePath, StandInServer::reply(204, ""));
  RunResult r = run({"pr", "merge", "12"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "PR #12 merged.\n");
  EXPECT_EQ(r.err, "");
  auto got = forge.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].query, "");
  EXPECT_EQ(got[0].body, R"({"Do":"squash"})");
  EXPECT_EQ(got[0].header("Authorization"), std::string("token ") + kEnvToken);
  EXPECT_EQ(got[0].header("Content-Type"), "application/json");
  EXPECT_EQ(got[0].header("Accept"), "application/json");
}

// "+3" is read as the number 3: both the path and the output show a plain 3. Running in plainDir()
// shows that --repo removes the need for a checkout.
TEST_F(PRMergeTest, StyleIsPassedThroughAnd200IsSuccess) {
  forge.on("POST", "/api/v1/repos/o/r/pulls/3/merge", StandInServer::reply(200, "{}"));
  for (std::string style : {"rebase", "merge", "fast-forward-only"}) {
    forge.clear();
    RunResult r = run({"pr", "merge", "+3", "--style", style, "--repo", "o/r"}, std::nullopt, plainDir());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "PR #3 merged.\n");
    auto got = forge.requests();
    ASSERT_EQ(got.size(), 1u);
    // The two raw strings contribute {"Do":" and "}, so "rebase" gives {"Do":"rebase"}.
    EXPECT_EQ(got[0].body, R"({"Do":")" + style + R"("})");
  }
}

// A 201, which creating a pull request requires, is a refusal here. Bodies are trimmed, so "  not
// mergeable  " loses its outer spaces, and an empty body leaves the message ending in "HTTP 201:
// ".
TEST_F(PRMergeTest, OtherStatusesAreRefusals) {
  struct Case {
    int status;
    std::string body, message;
  } cases[] = {
      {405, "{\"message\":\"Please try again later\"}\n", "merge PR #12: HTTP 405: {\"message\":\"Please try again later\"}"},
      {409, "  not mergeable  ", "merge PR #12: HTTP 409: not mergeable"},
      {201, "", "merge PR #12: HTTP 201: "},
  };
  for (const auto& c : cases) {
    forge.on("POST", kMergePath, StandInServer::reply(c.status, c.body));
    RunResult r = run({"pr", "merge", "12"});
    expectFailure(r, c.message);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(PRMergeTest, NumberIsCheckedBeforeTheRepository) {
  // Outside a checkout the repository could not be inferred either, so a message about the number
  // proves which check runs first.
  expectFailure(run({"pr", "merge", "0"}, std::nullopt, plainDir()), "PR number must be a positive integer, got \"0\"");
  expectFailure(run({"pr", "merge"}), "accepts 1 arg(s), received 0");
  EXPECT_TRUE(forge.requests().empty());
}

TEST_F(PRMergeTest, GivesUpOnAHangingServerAfterTheTimeout) {
  env["TOVAN_TEST_FORGEJO_TIMEOUT"] = "300ms";
  forge.on("POST", kMergePath, forge.hang());
  RunResult r = run({"pr", "merge", "12"});
  forge.release();
  EXPECT_EQ(r.exitCode, 1);
  // Together with exit code 1 this shows that the command ended by its own limit and not by the
  // runner's.
  EXPECT_FALSE(r.timedOut);
  // Only the request part of the message is fixed, method and full URL; the reason that follows
  // may vary.
  std::string prefix = "Post \"https://" + forge.hostPort() + kMergePath + "\": ";
  EXPECT_EQ(lastErrorLine(r).rfind(prefix, 0), 0u) << r.err;
}

}  // namespace
}  // namespace tovan::testing
