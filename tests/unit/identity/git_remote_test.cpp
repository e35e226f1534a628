// Repository inference from the origin remote, against real git
// repositories made in temporary directories.
#include "identity/git_remote.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/process.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace tovan {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempDir;

// Checks that an owner/name pair is read from a remote URL, first by passing the text straight to
// repoFromRemoteURL, then by storing the same URLs as origin in real repositories and calling
// repoFromGitRemote inside them. Both tests share one table, where an empty want means the row
// expects an error that quotes shown. The fixture points git's environment at a temporary
// directory. repoFromGitRemote takes no directory, so a test must change the process's working
// directory before calling it.
struct RemoteCase {
  std::string url;
  std::string want;     // "" when the URL cannot be parsed
  std::string shown;    // the quoted form in the error
};

// The static table is built on the first call and lives until the program ends, so the returned
// reference stays valid.
const std::vector<RemoteCase>& remoteCases() {
  static const std::vector<RemoteCase> cases = {
      {"https://host/owner/name.git", "owner/name", ""},
      {"https://host/owner/name", "owner/name", ""},
      {"ssh://git@host:2222/owner/name.git", "owner/name", ""},
      {"git@host:owner/name.git", "owner/name", ""},
      {"https://host/group/sub/owner/name", "owner/name", ""},
      {"http://127.0.0.1:3000/team/tovan.git", "team/tovan", ""},
      {"/srv/git/owner/name.git", "owner/name", ""},
      {"/work/main/.", "work/main", ""},  // what "git clone ." records
      {"https://host/owner/name.git/", "owner/name", ""},
      {"/srv/owner/name/./", "owner/name", ""},
      {"owner/name", "owner/name", ""},
      {"git@host:name.git", "", "\"git@host:name\""},
      {".git", "", "\"\""},
      {"name", "", "\"name\""},
  };
  return cases;
}

TEST(RepoFromRemoteURLTest, ParsesEachForm) {
  for (const auto& c : remoteCases()) {
    auto got = repoFromRemoteURL(c.url);
    if (c.want.empty()) {
      // The message reads *got only when the assertion fails, which is when got does hold a value.
      ASSERT_FALSE(got.ok()) << c.url << " gave " << *got;
      EXPECT_EQ(got.error().message(), "cannot parse repo from remote URL " + c.shown);
    } else {
      ASSERT_TRUE(got.ok()) << c.url << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.url;
    }
  }
}

TEST(RepoFromRemoteURLTest, SurroundingWhiteSpaceIsIgnored) {
  EXPECT_EQ(*repoFromRemoteURL("  https://host/owner/name.git \r\n"), "owner/name");
  EXPECT_EQ(*repoFromRemoteURL("git@host:owner/name\n"), "owner/name");
  // White space goes before the suffix is looked for; otherwise the newline would hide ".git" and
  // the error would not quote plain "noslash".
  auto bad = repoFromRemoteURL("  noslash.git\n");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "cannot parse repo from remote URL \"noslash\"");
  // The quoted URL uses Go-style escapes.
  auto odd = repoFromRemoteURL("a\tb");
  ASSERT_FALSE(odd.ok());
  // The expected text holds a backslash and a t, not a tab character.
  EXPECT_EQ(odd.error().message(), "cannot parse repo from remote URL \"a\\tb\"");
}

// Each test gets its own directory; git never looks above it for a
// repository, and the working directory is restored afterwards.
class RepoFromGitRemoteTest : public ::testing::Test {
 protected:
  RepoFromGitRemoteTest() : savedCwd_(fs::current_path()) {
    env_.set("GIT_CEILING_DIRECTORIES", tmp_.str());
    env_.set("GIT_CONFIG_NOSYSTEM", "1");
    // Git looks for the user's configuration under HOME. A url.insteadOf rule there would change
    // what "git remote get-url" prints.
    env_.set("HOME", tmp_.str());
  }
  // The destructor body runs before the members are destroyed, so the process has left the
  // temporary tree by the time tmp_ goes.
  ~RepoFromGitRemoteTest() override { fs::current_path(savedCwd_); }

  // An ASSERT macro returns from the function it stands in, so a failing git command marks the
  // test failed but the calling test carries on.
  static void git(const std::string& dir, std::vector<std::string> args) {
    args.insert(args.begin(), "git");
    ProcessOptions options;
    options.cwd = dir;
    auto result = runProcess(args, options);
    ASSERT_FALSE(result.error) << result.error.message() << "\n" << result.err;
  }

  std::string makeRepo(const std::string& name) {
    const std::string dir = tmp_.file(name);
    // The directory has to exist first, because git is started with it as its working directory.
    fs::create_directories(dir);
    git(dir, {"init", "-q"});
    return dir;
  }

  TempDir tmp_;
  ScopedEnv env_;
  fs::path savedCwd_;
};

TEST_F(RepoFromGitRemoteTest, InfersFromTheOriginRemote) {
  int n = 0;
  for (const auto& c : remoteCases()) {
    // The counter gives each URL its own repository; adding origin twice to one repository would
    // fail.
    const std::string dir = makeRepo("repo" + std::to_string(n++));
    git(dir, {"remote", "add", "origin", c.url});
    // A second remote with a readable URL shows that origin is the one asked for: a wrong choice
    // would give "not/this".
    git(dir, {"remote", "add", "upstream", "https://host/not/this.git"});
    fs::current_path(dir);

    auto got = repoFromGitRemote();
    if (c.want.empty()) {
      ASSERT_FALSE(got.ok()) << c.url << " gave " << *got;
      EXPECT_EQ(got.error().message(), "cannot parse repo from remote URL " + c.shown);
    } else {
      ASSERT_TRUE(got.ok()) << c.url << ": " << got.error().message();
      EXPECT_EQ(*got, c.want) << c.url;
    }
  }
}

TEST_F(RepoFromGitRemoteTest, WorksFromASubdirectory) {
  const std::string dir = makeRepo("repo");
  git(dir, {"remote", "add", "origin", "git@host:owner/name.git"});
  // Git climbs from a/b to the directory that holds .git, two levels up and still below the
  // ceiling.
  fs::create_directories(dir + "/a/b");
  fs::current_path(dir + "/a/b");
  auto got = repoFromGitRemote();
  ASSERT_TRUE(got.ok()) << got.error().message();
  EXPECT_EQ(*got, "owner/name");
}

TEST_F(RepoFromGitRemoteTest, GitFailuresAreWrapped) {
  // A repository without an origin remote.
  const std::string noOrigin = makeRepo("no-origin");
  // This URL would parse well, so the error expected below shows that no other remote stands in
  // for a missing origin.
  git(noOrigin, {"remote", "add", "upstream", "https://host/owner/name.git"});
  fs::current_path(noOrigin);
  auto got = repoFromGitRemote();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "git remote get-url origin: exit status 2");
  // The wrapper puts the command in front of the message and keeps the original error as its
  // cause.
  ASSERT_NE(got.error().cause(), nullptr);
  EXPECT_EQ(got.error().cause()->message(), "exit status 2");

  // Not a repository at all.
  fs::create_directories(tmp_.file("plain"));
  fs::current_path(tmp_.file("plain"));
  got = repoFromGitRemote();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "git remote get-url origin: exit status 128");

  // No git on PATH.
  env_.set("PATH", tmp_.file("plain"));
  got = repoFromGitRemote();
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(),
            "git remote get-url origin: exec: \"git\": executable file not found in $PATH");
}

}  // namespace
}  // namespace tovan
