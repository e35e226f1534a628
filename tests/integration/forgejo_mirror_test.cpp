// `tovan forgejo mirror-repo` against the HTTPS stand-in Forgejo: the exact
// migration body, name derivation, the code-search hint, and failures.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "forgejo_fixture.h"

namespace tovan::testing {
namespace {

using MirrorTest = ForgejoCommandTest;
constexpr const char* kMigratePath = "/api/v1/repos/migrate";

// One 201 answer serves all the rows, so the first output line is the same each time: it comes
// from the reply's html_url, not from the arguments. Only the hint line and the request body vary
// by row.
TEST_F(MirrorTest, SendsTheMigrationAndPrintsTheHint) {
  forge.on("POST", kMigratePath,
           StandInServer::reply(201, R"({"id": 9, "html_url": "https://forge.example/team/lib", "mirror": true})"));
  struct Case {
    std::vector<std::string> args;
    std::string body;
    std::string hint;
  };
  // Without --name, the repository name is the last URL segment minus ".git": "project.git" gives
  // "project" and "tool" gives "tool". The second row's --name replaces that with "lib". The owner
  // in the hint stays the same in all four rows, even where --owner is "team" or "o".
  std::vector<Case> cases = {
      {{"https://github.com/example/project.git", "--owner", "ozrick"},
       R"({"clone_addr":"https://github.com/example/project.git","repo_name":"project","repo_owner":"ozrick",)"
       R"("mirror":true,"mirror_interval":"8h0m0s","private":false})",
       "\"ozrick/project\""},
      {{"https://github.com/example/tool", "--owner", "team", "--name", "lib", "--private", "--mirror-interval", "30m"},
       R"({"clone_addr":"https://github.com/example/tool","repo_name":"lib","repo_owner":"team",)"
       R"("mirror":true,"mirror_interval":"30m","private":true})",
       "\"ozrick/lib\""},
      {{"https://github.com/example/tool", "--owner", "o"},
       R"({"clone_addr":"https://github.com/example/tool","repo_name":"tool","repo_owner":"o",)"
       R"("mirror":true,"mirror_interval":"8h0m0s","private":false})",
       "\"ozrick/tool\""},
      // A URL ending in "/" derives an empty name, sent unchanged.
      {{"https://github.com/example/tool/", "--owner", "o"},
       R"({"clone_addr":"https://github.com/example/tool/","repo_name":"","repo_owner":"o",)"
       R"("mirror":true,"mirror_interval":"8h0m0s","private":false})",
       "\"ozrick/\""},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Empties the request record so that the count of one below belongs to this row. The answer
    // registered before the loop is still relied on afterwards.
    forge.clear();
    std::vector<std::string> args = {"forgejo", "mirror-repo"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = run(args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "Mirrored: https://forge.example/team/lib\nAdd to sourcebot configmap: " + c.hint + "\n");
    auto got = forge.requests();
    // Must be an ASSERT, because the lines below index got[0].
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, "POST");
    // Compared as text, so key order, spacing and the defaults "8h0m0s" and false are all fixed by
    // the row.
    EXPECT_EQ(got[0].body, c.body);
    EXPECT_EQ(got[0].header("Authorization"), std::string("token ") + kEnvToken);
    EXPECT_EQ(got[0].header("Content-Type"), "application/json");
    EXPECT_EQ(got[0].header("Accept"), "application/json");
  }
  // Trailing slashes of the host are dropped.
  forge.clear();
  // With the slashes kept, the request path would start with "//" before "/api" and no longer
  // equal kMigratePath.
  RunResult r = runRaw({"forgejo", "mirror-repo", "https://x/y.git", "--owner", "o", "--host", forge.hostPort() + "//"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(forge.requests().at(0).path, kMigratePath);
}

TEST_F(MirrorTest, Failures) {
  // This call also lacks --owner, yet the message is about the argument count, so the count is
  // checked first.
  expectFailure(run({"forgejo", "mirror-repo"}), "accepts 1 arg(s), received 0");
  expectFailure(run({"forgejo", "mirror-repo", "a", "b", "--owner", "o"}), "accepts 1 arg(s), received 2");
  expectFailure(run({"forgejo", "mirror-repo", "https://x/y.git"}), "--owner is required");
  EXPECT_TRUE(forge.requests().empty());
  // The token comes before the owner check.
  env["FORGEJO_TOKEN"] = std::nullopt;
  expectFailure(run({"forgejo", "mirror-repo", "https://x/y.git"}), "no token found; set FORGEJO_TOKEN or configure tea");
  // Restored because the remaining cases must get as far as the server.
  env["FORGEJO_TOKEN"] = kEnvToken;

  // A 409 is turned into a fixed message and the server's text is dropped. The 422 below is
  // reported with its status and its body, stripped of surrounding whitespace.
  forge.on("POST", kMigratePath, StandInServer::reply(409, "{\"message\":\"The repository with the same name already exists.\"}"));
  expectFailure(run({"forgejo", "mirror-repo", "https://x/y.git", "--owner", "o"}), "repository already exists on Forgejo");
  forge.on("POST", kMigratePath, StandInServer::reply(422, "\n {\"message\":\"invalid clone address\"}\n"));
  expectFailure(run({"forgejo", "mirror-repo", "https://x/y.git", "--owner", "o"}),
                "Forgejo returned HTTP 422: {\"message\":\"invalid clone address\"}");
  // "[]" is valid JSON but not an object, so the run fails after a successful status.
  // rfind(prefix, 0) == 0 means "starts with"; the parser's own wording after the prefix is left
  // open.
  forge.on("POST", kMigratePath, StandInServer::reply(201, "[]"));
  RunResult r = run({"forgejo", "mirror-repo", "https://x/y.git", "--owner", "o"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(lastErrorLine(r).rfind("parsing response: ", 0), 0u) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST_F(MirrorTest, GivesUpAfterTheTimeLimit) {
  // Shortens the command's limit so that the hanging answer is given up quickly. release() comes
  // only after the run, since the answer has to be withheld until the command ends.
  env["TOVAN_TEST_MIRROR_TIMEOUT"] = "300ms";
  forge.on("POST", kMigratePath, forge.hang());
  RunResult r = run({"forgejo", "mirror-repo", "https://x/y.git", "--owner", "o"});
  forge.release();
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(lastErrorLine(r).find("Client.Timeout"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace tovan::testing
