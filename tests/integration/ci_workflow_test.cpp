// `tovan ci workflow list|run` against the HTTPS stand-in Forgejo.
#include <string>

#include <gtest/gtest.h>

#include "forgejo_fixture.h"

namespace tovan::testing {
namespace {

using WorkflowTest = ForgejoCommandTest;
constexpr const char* kDirPath = "/api/v1/repos/ozrick/tovan/contents/.forgejo/workflows";

TEST_F(WorkflowTest, ListsEveryEntryInTheServersOrder) {
  // The names are not in alphabetical order and one entry is a directory, so sorting or filtering
  // by type would change the table. The second name has 48 characters in a column of 40: it is
  // printed whole and its path follows after one space.
  forge.on("GET", kDirPath, StandInServer::reply(200, R"([
    {"name": "ci.yml", "path": ".forgejo/workflows/ci.yml", "type": "file", "sha": "1"},
    {"name": "a-workflow-file-name-longer-than-forty-chars.yml", "path": "p/long.yml", "type": "file"},
    {"name": "lib", "path": ".forgejo/workflows/lib", "type": "dir"}])"));
  RunResult r = run({"ci", "workflow", "list"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "FILE                                     PATH\n" + std::string(80, '-') + "\n" +
                       "ci.yml                                   .forgejo/workflows/ci.yml\n"
                       "a-workflow-file-name-longer-than-forty-chars.yml p/long.yml\n"
                       "lib                                      .forgejo/workflows/lib\n");
  auto got = forge.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].query, "");
  EXPECT_EQ(got[0].header("Authorization"), std::string("token ") + kEnvToken);

  // --repo changes the request path. An empty array is no error: one line replaces the table and
  // the status stays 0.
  forge.on("GET", "/api/v1/repos/o/r/contents/.forgejo/workflows", StandInServer::reply(200, "[]"));
  r = run({"ci", "workflow", "list", "--repo", "o/r"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "no workflows found\n");
}

TEST_F(WorkflowTest, ListFailures) {
  forge.on("GET", kDirPath, StandInServer::reply(404, "{\"message\":\"GetContentsOrList\"}\n"));
  RunResult r = run({"ci", "workflow", "list"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("Error: listing workflows: HTTP 404: {\"message\":\"GetContentsOrList\"}\n\n"), std::string::npos)
      << r.err;
  // The contents endpoint answers with an array for a directory and with an object for a single
  // file, so an object here has to be refused rather than shown as one workflow.
  forge.on("GET", kDirPath, StandInServer::reply(200, R"({"name": "ci.yml", "type": "file"})"));
  r = run({"ci", "workflow", "list"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(lastErrorLine(r).rfind("listing workflows: json: cannot unmarshal object", 0), 0u) << r.err;
}

TEST_F(WorkflowTest, DispatchesOnARef) {
  const std::string path = "/api/v1/repos/ozrick/tovan/actions/workflows/ci.yml/dispatches";
  forge.on("POST", path, StandInServer::reply(204, ""));
  RunResult r = run({"ci", "workflow", "run", "ci.yml"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Dispatched ci.yml on ref \"main\"\n");
  // The quotes in the ref have to be escaped twice over, independently: once in the quoted name on
  // standard output and once in the JSON body checked below.
  r = run({"ci", "workflow", "run", "ci.yml", "--ref", "feat/\"x\""});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "Dispatched ci.yml on ref \"feat/\\\"x\\\"\"\n");
  auto got = forge.requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].body, R"({"ref":"main"})");
  EXPECT_EQ(got[1].body, R"({"ref":"feat/\"x\""})");
  EXPECT_EQ(got[0].header("Content-Type"), "application/json");
  EXPECT_EQ(got[0].header("Authorization"), std::string("token ") + kEnvToken);

  // The body begins with a space and ends with a newline, and both have to survive: the message
  // shows two spaces after the colon and a blank line at its end.
  forge.on("POST", path, StandInServer::reply(404, " {\"message\":\"workflow not found\"}\n"));
  r = run({"ci", "workflow", "run", "ci.yml"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("Error: dispatching workflow: HTTP 404:  {\"message\":\"workflow not found\"}\n\n"),
            std::string::npos)
      << r.err;
  // The "Dispatched" line may appear only once the server has accepted the request, so a refusal
  // leaves standard output empty.
  EXPECT_EQ(r.out, "");
}

TEST_F(WorkflowTest, ArgumentRuleAndToken) {
  // The command takes exactly one file name. Both wrong counts are refused before any request goes
  // out, which the empty request list confirms.
  expectFailure(run({"ci", "workflow", "run"}), "accepts 1 arg(s), received 0");
  expectFailure(run({"ci", "workflow", "run", "a.yml", "b.yml"}), "accepts 1 arg(s), received 2");
  EXPECT_TRUE(forge.requests().empty());
  env["FORGEJO_TOKEN"] = std::nullopt;
  expectFailure(run({"ci", "workflow", "list"}), "no token found; set FORGEJO_TOKEN or configure tea");
}

}  // namespace
}  // namespace tovan::testing
