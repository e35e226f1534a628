// `tovan pr create` against an HTTPS stand-in Forgejo: the request body, the
// head from the checkout's branch, body precedence, the 201 rule and the
// failure messages.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "forgejo_fixture.h"

namespace tovan::testing {
namespace {

// Tests that omit --repo expect owner/name to be inferred from the checkout's remote, and this
// path depends on that.
constexpr const char* kPullsPath = "/api/v1/repos/owner/name/pulls";
// The line break and indentation inside the raw string are part of the reply. They matter in the
// refusal test, where a 200 answer is echoed whole in the error message.
constexpr const char* kCreated =
    R"({"id":555,"number":12,"title":"Fix flaky test","state":"open","html_url":"https://forge.example/owner/name/pulls/12",
        "user":{"login":"tovan-slot-2"},"head":{"ref":"feat/x"},"base":{"ref":"main"}})";

class PRCreateTest : public ForgejoCommandTest {
 protected:
  // The base class goes first because checkout is used right after it. The new branch name is the
  // head that the tests expect when --head is not given.
  void SetUp() override {
    ForgejoCommandTest::SetUp();
    git({"-C", checkout, "checkout", "-q", "-b", "feat/x"});
  }
};

TEST_F(PRCreateTest, OnlyATitleSendsTheCurrentBranchAgainstMain) {
  forge.on("POST", kPullsPath, StandInServer::reply(201, kCreated));
  RunResult r = run({"pr", "create", "--title", "Fix flaky test"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Number, title and URL are read from the reply: "#12" is its "number" field, not its "id" of
  // 555.
  EXPECT_EQ(r.out, "#12 Fix flaky test\nhttps://forge.example/owner/name/pulls/12\n");
  EXPECT_EQ(r.err, "");
  auto got = forge.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].path, kPullsPath);
  EXPECT_EQ(got[0].query, "");
  EXPECT_EQ(got[0].header("Authorization"), std::string("token ") + kEnvToken);
  EXPECT_EQ(got[0].header("Accept"), "application/json");
  EXPECT_EQ(got[0].header("Content-Type"), "application/json");
  // The keys are in alphabetical order, and a missing body is sent as an empty string instead of
  // being left out.
  EXPECT_EQ(got[0].body, R"({"base":"main","body":"","head":"feat/x","title":"Fix flaky test"})");
}

TEST_F(PRCreateTest, FlagsAndBodySources) {
  forge.on("POST", "/api/v1/repos/o/r/pulls", StandInServer::reply(201, kCreated));
  std::string bodyFile = home.file("body.md");
  // The trailing newline is deliberate: the file's text must reach the request untrimmed.
  writeFile(bodyFile, "from file\n");
  struct Case {
    std::vector<std::string> args;
    // nullopt supplies no stdin text, whereas "" supplies an empty one. The last row uses "" to
    // show that empty input with --stdin is accepted and gives an empty body.
    std::optional<std::string> stdinText;
    std::string wantBody;
  } cases[] = {
      // --stdin wins over both others, without complaint.
      {{"pr", "create", "--title", "T", "--body", "flag", "--body-file", bodyFile, "--stdin"}, "from stdin\n\n",
       R"({"base":"main","body":"from stdin\n\n","head":"feat/x","title":"T"})"},
      // Without --stdin the file wins over --body.
      {{"pr", "create", "--title", "T", "--body", "flag", "--body-file", bodyFile}, std::nullopt,
       R"({"base":"main","body":"from file\n","head":"feat/x","title":"T"})"},
      {{"pr", "create", "--title", "T", "--body", "a & <b>", "--base", "release/1", "--head", "other"}, std::nullopt,
       R"({"base":"release/1","body":"a \u0026 \u003cb\u003e","head":"other","title":"T"})"},
      {{"pr", "create", "--title", "T", "--stdin"}, "", R"({"base":"main","body":"","head":"feat/x","title":"T"})"},
  };
  for (const auto& c : cases) {
    forge.clear();
    // Copied because the row is const and --repo has to be appended to it. With --repo given, the
    // request goes to o/r instead of the inferred owner/name.
    auto args = c.args;
    args.insert(args.end(), {"--repo", "o/r"});
    RunResult r = run(args, c.stdinText);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto got = forge.requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].body, c.wantBody);
  }
}

TEST_F(PRCreateTest, DetachedCheckoutSendsAnEmptyHead) {
  // Detaching needs a commit for HEAD to point at, and --allow-empty makes one without any files.
  // The -c options supply an identity for this call alone, so no git configuration is needed.
  git({"-C", checkout, "-c", "user.name=t", "-c", "user.email=t@example.com", "commit", "-q", "--allow-empty", "-m",
       "first"});
  git({"-C", checkout, "checkout", "-q", "--detach"});
  forge.on("POST", kPullsPath, StandInServer::reply(201, kCreated));
  RunResult r = run({"pr", "create", "--title", "T"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto got = forge.requests();
  ASSERT_EQ(got.size(), 1u);
  // A detached HEAD has no branch name, and the command sends an empty head instead of stopping.
  // Outside a git directory it does stop, as the local failures below show.
  EXPECT_EQ(got[0].body, R"({"base":"main","body":"","head":"","title":"T"})");
}

// Only 201 counts as created, so even a 200 with a complete pull request is refused. The message
// carries the status and the trimmed body; a body of "\n\t" leaves nothing after "HTTP 422: ".
TEST_F(PRCreateTest, ServerAnswersOtherThan201AreRefusals) {
  struct Case {
    StandInResponse answer;
    std::string message;
  } cases[] = {
      {{409, {}, "{\"message\":\"pull request already exists for these targets\"}\n"},
       "create PR: HTTP 409: {\"message\":\"pull request already exists for these targets\"}"},
      {{200, {}, kCreated}, std::string("create PR: HTTP 200: ") + kCreated},
      {{422, {}, "\n\t"}, "create PR: HTTP 422: "},
  };
  for (const auto& c : cases) {
    // The lambda refers to the row, which outlives the run. The next pass registers a new handler
    // for the same path, and so does the code after the loop.
    forge.on("POST", kPullsPath, [&](const RecordedRequest&) { return c.answer; });
    RunResult r = run({"pr", "create", "--title", "T"});
    expectFailure(r, c.message);
    EXPECT_EQ(r.out, "");
  }
  // The status is right here but the JSON is an array, so the failure moves from the status check
  // to the parsing step.
  forge.on("POST", kPullsPath, StandInServer::reply(201, "[1,2]"));
  RunResult r = run({"pr", "create", "--title", "T"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(lastErrorLine(r).rfind("parsing response: ", 0), 0u) << r.err;
}

TEST_F(PRCreateTest, LocalFailuresStopBeforeAnyRequest) {
  std::string missing = home.file("missing.md");
  struct Case {
    std::vector<std::string> args;
    // True runs the command in a directory that is not a checkout. With no --repo the repository
    // is reported as missing; once --repo is given, the missing branch is reported instead.
    bool outsideGit;
    std::string message;
  } cases[] = {
      {{"pr", "create", "--body", "x"}, false, "required flag(s) \"title\" not set"},
      {{"pr", "create", "--title", "T"}, true,
       "--repo not set and could not infer from git remote: git remote get-url origin: exit status 128"},
      {{"pr", "create", "--title", "T", "--repo", "o/r"}, true,
       "--head not set and could not determine current branch: exit status 128"},
      {{"pr", "create", "--title", "T", "--body-file", missing}, false,
       "reading " + missing + ": open " + missing + ": no such file or directory"},
  };
  for (const auto& c : cases) {
    RunResult r = run(c.args, std::nullopt, c.outsideGit ? plainDir() : "");
    expectFailure(r, c.message);
  }
  // Done after the loop so that the rows run with a token. Title, repository and head are all
  // available in this call, which leaves the token as the only thing missing.
  env["FORGEJO_TOKEN"] = std::nullopt;
  expectFailure(run({"pr", "create", "--title", "T"}),
                "no Forgejo token found; set FORGEJO_TOKEN, run 'tovan forgejo provision --save', or configure tea");
  // Checked once at the end, so it covers the rows and the token case together.
  EXPECT_TRUE(forge.requests().empty());
}

}  // namespace
}  // namespace tovan::testing
