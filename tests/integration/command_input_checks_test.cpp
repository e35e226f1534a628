// Input the commands refuse with a clear message before anything is sent: a
// repository that is not owner/name, a --host given as a URL; and what every
// CLI answers: the version, and where the server module was looked for.
#include <filesystem>
#include <regex>

#include "forgejo_fixture.h"
#include "support/stand_in_relay.h"

namespace tovan::testing {
namespace {

using namespace std::chrono_literals;
using InputChecksTest = ForgejoCommandTest;

TEST_F(InputChecksTest, RepositoriesThatAreNotOwnerSlashNameAreRefusedBeforeAnyRequest) {
  // Answers like a working relay, so a registration that slipped past the name check would be
  // recorded and caught at the end.
  StandInRelay relay;
  relay.start();
  env["SOURCEBOT_TOKEN"] = "sb-token";
  // The names break the owner/name form in different ways: no slash ("tovan"), an empty owner
  // ("/r"), an empty name ("o/"), a second slash ("o/r/x"), a space ("o/r x") and dots as the
  // owner ("../r"). Where a command takes the repository both as an argument and as --repo, both
  // ways are tried, since each must reach the same check.
  struct Case {
    std::vector<std::string> args;
    std::string repo;  // as the message quotes it
  } cases[] = {
      {{"comment", "tovan", "5", "--body", "x"}, "tovan"},
      {{"comment", "/tovan", "5", "--body", "x"}, "/tovan"},
      {{"comment", "o/", "5", "--body", "x"}, "o/"},
      {{"comment", "o/r/x", "5", "--body", "x"}, "o/r/x"},
      {{"comment", "5", "--repo", "o/r x", "--body", "x"}, "o/r x"},
      {{"issue", "view", "o/r/x", "5"}, "o/r/x"},
      {{"issue", "view", "5", "--repo", "../r"}, "../r"},
      {{"pr", "list", "--repo", "o/"}, "o/"},
      {{"pr", "view", "3", "--repo", "tovan"}, "tovan"},
      {{"pr", "merge", "3", "--repo", "o/r/x"}, "o/r/x"},
      {{"pr", "create", "--title", "t", "--head", "h", "--repo", "/r"}, "/r"},
      {{"ci", "logs", "--repo", "o/../../etc"}, "o/../../etc"},
      {{"ci", "workflow", "list", "--repo", "tovan"}, "tovan"},
      {{"ci", "workflow", "run", "ci.yml", "--repo", "o/r/x"}, "o/r/x"},
      {{"forgejo", "provision", "--slot", "s", "--admin-token", "t", "--repo", "o/"}, "o/"},
  };
  for (const auto& c : cases) {
    // Names the command in a failure report, as the cases share one assertion.
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    expectFailure(run(c.args), "repository must be owner/name, got \"" + c.repo + "\"");
  }
  // The listener's and the relay commands' --repo as well.
  for (std::vector<std::string> args : {std::vector<std::string>{"agent", "register", "--issue", "1"},
                                        std::vector<std::string>{"agent", "deregister", "--issue", "1"},
                                        std::vector<std::string>{"agent", "wakeup", "--all", "--log-file", ""}}) {
    SCOPED_TRACE(args[1]);
    // The loop variable is a copy, so the common flags can be appended to it. The relay address is
    // a working one, which leaves the repository name as the reason for refusal.
    args.insert(args.end(), {"--repo", "tovan", "--relay", relay.baseURL(), "--url", "http://127.0.0.1:1/wakeup"});
    expectFailure(runRaw(args), "repository must be owner/name, got \"tovan\"");
  }
  // Checked after both loops, so a single request from any of the commands above would fail the
  // test.
  EXPECT_TRUE(forge.requests().empty());
  EXPECT_TRUE(relay.registrations().empty());
}

TEST_F(InputChecksTest, AHostGivenAsAURLIsRefusedWithTheHostToGive) {
  // Gives the codesearch cases a token, so that a missing one cannot be the error they report.
  env["SOURCEBOT_TOKEN"] = "sb-token";
  const std::string url = "https://" + forge.hostPort();
  const std::string withScheme = "--host takes a host name (and port) only, not a URL: got \"" + url +
                                 "\"; give \"" + forge.hostPort() + "\"";
  // The same rule for a host followed by a path: the suggestion drops "/forgejo" and keeps the
  // port.
  const std::string withPath = "--host takes a host name (and port) only, without a path: got \"" +
                               forge.hostPort() + "/forgejo\"; give \"" + forge.hostPort() + "\"";
  struct Case {
    std::vector<std::string> args;
    std::string host;
    std::string message;
  } cases[] = {
      {{"comment", "o/r", "5", "--body", "x"}, url, withScheme},
      {{"issue", "view", "o/r", "5"}, url, withScheme},
      {{"pr", "list", "--repo", "o/r"}, forge.hostPort() + "/forgejo", withPath},
      {{"pr", "view", "3", "--repo", "o/r"}, url, withScheme},
      {{"ci", "logs"}, url, withScheme},
      {{"ci", "workflow", "list"}, forge.hostPort() + "/forgejo", withPath},
      {{"forgejo", "mirror-repo", "https://example.org/x.git", "--owner", "o"}, url, withScheme},
      {{"forgejo", "provision", "--slot", "s", "--admin-token", "t"}, url, withScheme},
      {{"codesearch", "repos"}, url, withScheme},
      {{"codesearch", "search", "q"}, forge.hostPort() + "/forgejo", withPath},
      {{"comment", "o/r", "5", "--body", "x"}, "", "--host is empty; give the host name (and port), such as forge.example:3000"},
  };
  // Taken by value because the --host flag is appended to the arguments below.
  for (auto c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1] + " --host " + c.host);
    c.args.insert(c.args.end(), {"--host", c.host});
    // runRaw, since each case brings its own --host, including the empty one.
    expectFailure(runRaw(c.args), c.message);
  }
  // Has to stand before the accepted command below, which does send a request.
  EXPECT_TRUE(forge.requests().empty());

  // Host names with a port, and bracketed IPv6 addresses, stay accepted.
  forge.on("GET", "/api/v1/repos/o/r/pulls", StandInServer::reply(200, "[]"));
  RunResult ok = run({"pr", "list", "--repo", "o/r"});
  EXPECT_EQ(ok.exitCode, 0) << ok.err;
  EXPECT_EQ(ok.out, "No pull requests found.\n");
}

TEST(VersionTest, VersionAndDashDashVersionPrintOneLineWithVersionCommitAndBuildType) {
  RunResult byCommand = runTovan({"version"});
  RunResult byFlag = runTovan({"--version"});
  ASSERT_EQ(byCommand.exitCode, 0) << byCommand.err;
  ASSERT_EQ(byFlag.exitCode, 0) << byFlag.err;
  EXPECT_EQ(byCommand.out, byFlag.out);
  // Group 1 is the commit with an optional "-dirty", group 3 the build type. A line such as `tovan
  // 1.2.3 (commit 0123456789ab-dirty, Release build)` fits. The closing newline is part of the
  // pattern, and regex_match must consume the whole output, so an extra line fails.
  static const std::regex line(R"(tovan \d+\.\d+\.\d+ \(commit ([0-9a-f]{12}(-dirty)?), ([A-Za-z]+) build\)\n)");
  std::smatch m;
  // The match refers into byCommand.out, so that string must stay alive and unchanged while `m` is
  // used.
  ASSERT_TRUE(std::regex_match(byCommand.out, m, line)) << byCommand.out;

  // The commit is the one the sources were checked out at.
  const std::string sourceDir = std::filesystem::path(__FILE__).parent_path().string();
  ProcessResult head = runProcess({"git", "-C", sourceDir, "rev-parse", "--short=12", "HEAD"});
  // Without a usable git the comparison is skipped, and the format check above still counts.
  if (!head.error) {
    std::string commit = head.out.substr(0, head.out.find('\n'));
    // Cutting to 12 characters removes a "-dirty" suffix, so a build from a modified checkout
    // matches as well.
    EXPECT_EQ(m[1].str().substr(0, 12), commit);
  }
  EXPECT_NE(runTovan({"--help"}).out.find("--version"), std::string::npos);
  RunResult extra = runTovan({"version", "x"});
  // `version` takes no arguments, and a surplus one is an error instead of being ignored.
  EXPECT_EQ(extra.exitCode, 1);
}

// A binary copied without its server module says where it looked and how
// the module is installed.
TEST(ServerModuleTest, AMissingModuleNamesWhereItWasLookedFor) {
  TempDir dir;
  std::filesystem::create_directories(dir.file("bin"));
  // The bin/ level matters: the lookup also tries ../lib/tovan relative to the binary, and this
  // keeps that path inside the temporary directory.
  const std::string lone = dir.file("bin/tovan");
  std::filesystem::copy_file(tovanBinary(), lone);
  std::filesystem::permissions(lone, std::filesystem::perms::owner_all);
  // The system-wide copy would be found and the expected error would never appear, so the test is
  // skipped on such a machine.
  if (std::filesystem::exists("/usr/local/lib/tovan/libtovan-httpd.so")) GTEST_SKIP() << "an installed module is found";
  StandInRelay relay;
  relay.start();
  const int port = unusedPort();
  BackgroundProcess process({lone, "agent", "wakeup", "--all", "--port", std::to_string(port), "--url",
                             "http://127.0.0.1:" + std::to_string(port) + "/wakeup", "--relay", relay.baseURL(),
                             "--log-file", ""},
                            RunOptions{.env = {{"HOME", dir.str()}}});
  // The command normally keeps running as a listener; here it must end by itself because the
  // module cannot be loaded.
  RunResult r = process.wait(30s);
  EXPECT_EQ(r.exitCode, 1);
  // The expected text stops before the closing parenthesis, so places searched after these two do
  // not affect the test. Their order does: the binary's own directory comes first.
  EXPECT_NE(r.err.find("loading HTTP server module libtovan-httpd.so: not found (looked in: " + dir.file("bin") +
                       "/libtovan-httpd.so, " + dir.str() + "/lib/tovan/libtovan-httpd.so"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("`make install`"), std::string::npos) << r.err;
  // The module must be loaded before the listener registers, or the relay would keep an address
  // that nobody serves.
  EXPECT_TRUE(relay.registrations().empty());
}

}  // namespace
}  // namespace tovan::testing
