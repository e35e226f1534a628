// A repository Forgejo does not have, asked for by the one-shot commands from
// a git worktree whose origin is a local path (a clone of a clone, whose last
// two path parts are taken for owner/name): the error names the repository
// and where it came from. A 404 for something inside a repository Forgejo has
// stays the refusal it was.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "forgejo_fixture.h"

namespace tovan::testing {
namespace {

constexpr const char* kNotFound = R"({"errors":null,"message":"The target couldn't be found.","url":""})";

class UnknownRepositoryTest : public ForgejoCommandTest {
 protected:
  UnknownRepositoryTest() {
    // work/main is the first clone; the slot's worktree belongs to a clone of it.
    upstream = home.file("work/main");
    const std::string clone = home.file("clone");
    worktree = home.file("trees/tovan-slot-3");
    gitAs({"init", "-q", "-b", "main", upstream});
    gitAs({"-C", upstream, "commit", "-q", "--allow-empty", "-m", "first"});
    gitAs({"clone", "-q", upstream, clone});
    gitAs({"-C", clone, "worktree", "add", "-q", "-b", "feature", worktree});
    // Forgejo has neither work/main nor ghost/none: everything under them is 404.
    for (const char* missing : {"/api/v1/repos/work/main", "/api/v1/repos/ghost/none"}) {
      forge.onPrefix("*", missing, StandInServer::reply(404, kNotFound));
    }
  }

  static void gitAs(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"-c", "user.name=t", "-c", "user.email=t@example.org"};
    argv.insert(argv.end(), args.begin(), args.end());
    git(argv);
  }

  RunResult runIn(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> extraEnv = {}) {
    auto saved = env;
    for (auto& [name, value] : extraEnv) env[name] = value;
    RunResult r = run(std::move(args), std::nullopt, worktree);
    env = saved;
    return r;
  }

  std::string upstream;
  std::string worktree;
};

TEST_F(UnknownRepositoryTest, TheErrorNamesTheRepositoryAndWhereItCameFrom) {
  const std::string inferred = "Forgejo has no repository \"work/main\" (inferred from the origin remote " + upstream +
                               ", a local path): give --repo owner/name or set TOVAN_REPO";
  const std::string warning = "warning: repository work/main taken from the last two parts of git remote origin \"" +
                              upstream + "\", a local path; if Forgejo does not know it, give --repo owner/name or "
                              "set TOVAN_REPO\n";
  // A name the user chose is checked, not replaced.
  auto chosen = [](const std::string& source) {
    return "Forgejo has no repository \"ghost/none\" (" + source +
           "): check the name, and that this token may see the repository";
  };
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    std::string message;
  } cases[] = {
      {{"issue", "view", "5"}, {}, inferred},
      {{"comment", "5", "--body", "x"}, {}, inferred},
      {{"pr", "list"}, {}, inferred},
      {{"pr", "create", "--title", "t", "--head", "feature"}, {}, inferred},
      {{"pr", "view", "3", "--repo", "ghost/none"}, {}, chosen("given by --repo")},
      {{"pr", "merge", "3"}, {{"TOVAN_REPO", "ghost/none"}}, chosen("from TOVAN_REPO")},
      {{"comment", "ghost/none", "5", "--body", "x"}, {}, chosen("given as the argument")},
      {{"ci", "logs"}, {{"TOVAN_REPO", "ghost/none"}}, chosen("from TOVAN_REPO")},
      {{"ci", "workflow", "list", "--repo", "ghost/none"}, {}, chosen("given by --repo")},
  };
  for (const auto& c : cases) {
    forge.clear();
    RunResult r = runIn(c.args, c.env);
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    const bool fromRemote = c.message == inferred;
    // The warning stands before the error whenever the name is taken from a local path.
    expectPlainError(r, c.message, fromRemote ? warning : "");
    EXPECT_EQ(r.out, "");
    // Forgejo was asked about the repository itself, with the command's token.
    auto asked = forge.requestsTo(fromRemote ? "/api/v1/repos/work/main" : "/api/v1/repos/ghost/none");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].method, "GET");
    EXPECT_EQ(asked[0].header("Authorization"), std::string("token ") + kEnvToken);
  }
}

// TOVAN_REPO is the default of every Forgejo command's --repo, before the
// origin remote (so no warning about it) and before the built-in name; --repo
// and the positional repository beat it.
TEST_F(UnknownRepositoryTest, TovanRepoIsTheDefaultOfEveryForgejoCommand) {
  const std::vector<std::vector<std::string>> commands = {
      {"issue", "view", "5"},       {"comment", "5", "--body", "x"},
      {"pr", "list"},               {"pr", "view", "3"},
      {"pr", "merge", "3"},         {"pr", "create", "--title", "t", "--head", "feature"},
      {"ci", "logs"},               {"ci", "workflow", "list"},
      {"ci", "workflow", "run", "ci.yml"},
  };
  auto firstRequestPath = [&](std::vector<std::string> args) {
    forge.clear();
    RunResult r = runIn(std::move(args), {{"TOVAN_REPO", "owner/name"}});
    EXPECT_EQ(r.err.find("warning:"), std::string::npos) << r.err;
    auto got = forge.requests();
    return got.empty() ? std::string("no request: ") + r.err : got[0].path;
  };
  for (const auto& args : commands) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    const std::string fromSetting = firstRequestPath(args);
    EXPECT_EQ(fromSetting.rfind("/api/v1/repos/owner/name/", 0), 0u) << fromSetting;
    auto flagged = args;
    flagged.insert(flagged.end(), {"--repo", "ozrick/tovan"});
    const std::string fromFlag = firstRequestPath(flagged);
    EXPECT_EQ(fromFlag.rfind("/api/v1/repos/ozrick/tovan/", 0), 0u) << fromFlag;
  }
  EXPECT_EQ(firstRequestPath({"comment", "ozrick/tovan", "5", "--body", "x"}), "/api/v1/repos/ozrick/tovan/issues/5/comments");
}

TEST_F(UnknownRepositoryTest, TheBuiltInDefaultIsNamedAsSuch) {
  forge.on("GET", "/api/v1/repos/ozrick/tovan", StandInServer::reply(404, kNotFound));
  forge.onPrefix("*", "/api/v1/repos/ozrick/tovan/", StandInServer::reply(404, kNotFound));
  expectPlainError(runIn({"ci", "workflow", "run", "ci.yml"}),
                   "Forgejo has no repository \"ozrick/tovan\" (the built-in default): give --repo owner/name or set "
                   "TOVAN_REPO");
}

// Forgejo has the repository: a 404 is about what the command asked for in
// it, and any other refusal is not looked into at all.
TEST_F(UnknownRepositoryTest, OtherRefusalsStayAsTheyWere) {
  forge.on("GET", "/api/v1/repos/owner/name/issues/5", StandInServer::reply(404, kNotFound));
  RunResult r = runIn({"issue", "view", "5", "--repo", "owner/name"});
  expectPlainError(r, std::string("Forgejo returned HTTP 404: ") + kNotFound);
  EXPECT_EQ(forge.requestsTo("/api/v1/repos/owner/name").size(), 1u);

  forge.clear();
  forge.on("POST", "/api/v1/repos/owner/name/pulls/4/merge", StandInServer::reply(404, "no such pull"));
  expectPlainError(runIn({"pr", "merge", "4", "--repo", "owner/name"}), "merge PR #4: HTTP 404: no such pull");

  // A refusal other than 404 (here for the unknown repository, too) asks nothing more.
  forge.clear();
  forge.on("GET", "/api/v1/repos/work/main/issues/5", StandInServer::reply(500, "down"));
  r = runIn({"issue", "view", "5"});
  EXPECT_EQ(reportedMessage(r), "Forgejo returned HTTP 500: down");
  EXPECT_TRUE(forge.requestsTo("/api/v1/repos/work/main").empty());

  // When Forgejo cannot say whether it has the repository, the 404 stands.
  forge.clear();
  forge.on("GET", "/api/v1/repos/work/main", StandInServer::reply(503, "busy"));
  r = runIn({"comment", "5", "--body", "x"});
  EXPECT_EQ(reportedMessage(r), std::string("Forgejo returned HTTP 404: ") + kNotFound);
}

}  // namespace
}  // namespace tovan::testing
