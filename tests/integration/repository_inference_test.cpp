// Which repository the listener and the relay one-shots register for when
// --repo is not given, in a real git worktree: TOVAN_REPO, else the
// worktree's origin remote, else the built-in default.
#include <gtest/gtest.h>

#include <filesystem>

#include "agent_fixture.h"
#include "core/process.h"
#include "support/failure_report.h"
#include "support/stand_in_server.h"

namespace tovan::testing::agent_e2e {
namespace {

namespace fs = std::filesystem;

void git(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"git", "-c", "user.name=t", "-c", "user.email=t@example.org"};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessResult r = runProcess(argv);
  ASSERT_FALSE(r.error) << "git failed: " << r.error.message() << "\n" << r.err;
}

class RepositoryInferenceTest : public ListenerTest {
 protected:
  // A checkout whose origin is `remote`, and a worktree of it named tovan-slot-2.
  std::string worktreeWithOrigin(const std::string& remote) {
    const std::string main = home.file("checkout-" + std::to_string(++n_));
    const std::string tree = home.file("trees-" + std::to_string(n_) + "/tovan-slot-2");
    git({"init", "-q", "-b", "main", main});
    git({"-C", main, "commit", "-q", "--allow-empty", "-m", "first"});
    git({"-C", main, "remote", "add", "origin", remote});
    git({"-C", main, "worktree", "add", "-q", "-b", "work", tree});
    return tree;
  }

  RunResult registerFrom(const std::string& cwd, std::vector<std::string> extra = {},
                         std::map<std::string, std::optional<std::string>> env = {}) {
    std::vector<std::string> args = {"agent", "register", "--relay", relay.baseURL(), "--issue", "3", "--url",
                                     "http://127.0.0.1:1/wakeup"};
    args.insert(args.end(), extra.begin(), extra.end());
    RunOptions o = options(cwd);
    for (auto& [k, v] : env) o.env[k] = v;
    return runTovan(args, o);
  }

  int n_ = 0;
};

TEST_F(RepositoryInferenceTest, TheWorktreesOriginNamesTheRepositoryUnlessTheSettingOrTheFlagDoes) {
  const std::string tree = worktreeWithOrigin("git@forge.example.org:team/widget.git");
  struct Case {
    std::vector<std::string> flags;
    std::map<std::string, std::optional<std::string>> env;
    std::string repo;
  };
  const Case cases[] = {
      {{}, {}, "team/widget"},
      {{}, {{"TOVAN_REPO", "ops/settings"}}, "ops/settings"},
      {{"--repo", "given/flag"}, {{"TOVAN_REPO", "ops/settings"}}, "given/flag"},
  };
  for (const auto& c : cases) {
    auto r = registerFrom(tree, c.flags, c.env);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "registered: relay=" + relay.baseURL() + " repo=" + c.repo + " url=http://127.0.0.1:1/wakeup\n");
    ASSERT_FALSE(relay.registrations().empty());
    EXPECT_EQ(relay.registrations().back().repo, c.repo);
  }

  // Outside any git working copy the built-in default stands.
  auto plain = registerFrom(home.str());
  ASSERT_EQ(plain.exitCode, 0) << plain.err;
  EXPECT_EQ(relay.registrations().back().repo, "ozrick/tovan");

  // A remote that names no owner/name is refused with what to give instead.
  const std::string bare = worktreeWithOrigin("git@forge.example.org:widget.git");
  auto refused = registerFrom(bare);
  expectPlainError(refused, "cannot take the repository from git remote origin \"git@forge.example.org:widget.git\": "
                            "give --repo owner/name or set TOVAN_REPO");
}

TEST_F(RepositoryInferenceTest, TheListenerSaysWhereItsRepositoryCameFrom) {
  const std::string tree = worktreeWithOrigin("https://forge.example.org/team/widget.git");
  port = unusedPort();
  auto listener = startListener({"--all", "--port", std::to_string(port), "--url", wakeupURL()}, tree);
  ASSERT_EQ(relay.registrations().size(), 1u);
  EXPECT_EQ(relay.registrations()[0].repo, "team/widget");
  auto result = listener->stop(SIGTERM);
  EXPECT_NE(result.err.find("repo team/widget (from git remote origin https://forge.example.org/team/widget.git)\n"),
            std::string::npos)
      << result.err;
}

// A clone of a clone: the origin is a local path, whose last two parts are
// taken as owner/name. The one-shot says which repository it asks for and
// from where, before Forgejo's refusal.
TEST_F(RepositoryInferenceTest, ALocalPathOriginIsNamedBesideTheRefusal) {
  StandInServer forge;  // plain HTTP where https is asked: refused at once
  forge.start();
  const std::string tree = worktreeWithOrigin(home.file("clones/tovan"));
  RunOptions o = options(tree);
  o.env["FORGEJO_TOKEN"] = "t";
  auto r = runTovan({"issue", "view", "7", "--host", forge.hostPort()}, o);
  EXPECT_EQ(r.exitCode, 1);
  const std::string warning = "warning: repository clones/tovan taken from the last two parts of git remote origin \"" +
                              home.file("clones/tovan") +
                              "\", a local path; if Forgejo does not know it, give --repo owner/name or set "
                              "TOVAN_REPO\n";
  // Then the request's own failure (this stand-in speaks no TLS), once.
  EXPECT_EQ(r.err.rfind(warning + "Error: ", 0), 0u) << r.err;
  EXPECT_EQ(r.err.find("Usage:"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace tovan::testing::agent_e2e
