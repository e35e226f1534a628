// `tovan agent slot-info`, run as the real binary inside slot worktrees and
// outside them.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/failure_report.h"
#include "support/run_binary.h"
#include "support/temp_dir.h"

namespace tovan::testing {
namespace {

namespace fs = std::filesystem;

// Runs the slot-info command as a child process and checks its output and exit status against
// directories made in a temporary tree. The working directory and $PWD are set separately because
// the command compares them: most calls pass one path for both, and the stale case passes two
// different ones.
RunOptions inDirectory(const std::string& dir, const std::string& pwd) {
  RunOptions options;
  options.cwd = dir;
  options.env["PWD"] = pwd;
  return options;
}

TEST(SlotInfoCommandTest, PrintsNameAndPortInsideASlot) {
  TempDir tmp;
  const std::string slot = tmp.file("tovan-slot-1");
  fs::create_directories(slot);

  auto result = runTovan({"agent", "slot-info"}, inDirectory(slot, slot));
  EXPECT_EQ(result.exitCode, 0) << result.err;
  // The port is 19998 plus the slot number: 1 gives 19999 here, and 12 gives 20010 below.
  EXPECT_EQ(result.out, "slot=tovan-slot-1\nport=19999\n");
  EXPECT_EQ(result.err, "");

  // A subdirectory of a nested slot reports the innermost slot.
  const std::string nested = tmp.file("tovan-slot-1/tovan-slot-12/src");
  // Both the outer and the inner slot are on this path, so port 19999 in the answer would mean
  // that the outer one was picked.
  fs::create_directories(nested);
  result = runTovan({"agent", "slot-info"}, inDirectory(nested, nested));
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.out, "slot=tovan-slot-12\nport=20010\n");
}

TEST(SlotInfoCommandTest, SymbolicLinkNameCountsThroughPwd) {
  TempDir tmp;
  const std::string real = tmp.file("checkouts/plain");
  fs::create_directories(real);
  const std::string link = tmp.file("tovan-slot-3");
  fs::create_directory_symlink(real, link);

  // The kernel resolves the link on entering it, so the working directory is checkouts/plain and
  // only $PWD still carries the name tovan-slot-3.
  auto viaLink = runTovan({"agent", "slot-info"}, inDirectory(link, link));
  EXPECT_EQ(viaLink.exitCode, 0) << viaLink.err;
  EXPECT_EQ(viaLink.out, "slot=tovan-slot-3\nport=20001\n");

  // A $PWD that names some other directory is not believed.
  const std::string otherSlot = tmp.file("tovan-slot-4");
  fs::create_directories(otherSlot);
  // The other slot exists, so it is turned down for being a different directory and not for being
  // absent. Believing it would print port 20002.
  auto stale = runTovan({"agent", "slot-info"}, inDirectory(real, otherSlot));
  EXPECT_EQ(stale.exitCode, 1);
  EXPECT_EQ(stale.out, "");
}

TEST(SlotInfoCommandTest, OutsideASlotOrInABadlyNamedOneReportsTheErrorOnceWithoutUsage) {
  TempDir tmp;
  const std::string dir = tmp.file("work/project");
  const std::string bad = tmp.file("work/tovan-slot-01/src");
  fs::create_directories(dir);
  fs::create_directories(bad);
  // The error names the resolved path, which differs from dir if the temporary directory is itself
  // reached through a link. canonical() needs an existing path, hence after the creation.
  const std::string canonical = fs::canonical(dir).string();
  const std::string badCanonical = fs::canonical(bad).string();

  auto result = runTovan({"agent", "slot-info"}, inDirectory(dir, dir));
  EXPECT_EQ(result.out, "");
  expectPlainError(result, "not inside a tovan-slot-N worktree (current path: " + canonical + ")");

  result = runTovan({"agent", "slot-info"}, inDirectory(bad, bad));
  EXPECT_EQ(result.out, "");
  // The bound comes from the port: 19998 + 45537 = 65535, the highest there is.
  expectPlainError(result, "\"tovan-slot-01\" is not a slot directory name: expected tovan-slot-N with N from 1 to "
                           "45537 written without leading zeros (current path: " + badCanonical + ")");

  // An extra word is a usage error.
  expectUsageError(runTovan({"agent", "slot-info", "extra"}, inDirectory(dir, dir)),
                   "unknown command \"extra\" for \"tovan agent slot-info\"");
}

TEST(SlotInfoCommandTest, LongHelpExplainsTheConvention) {
  auto result = runTovan({"agent", "slot-info", "--help"});
  EXPECT_EQ(result.exitCode, 0) << result.err;
  for (const char* text : {"tovan-slot-N", "19999", "20000", "20001", "slot=", "port=",
                           "eval \"$(tovan agent slot-info)\"", "127.0.0.1:$port/pending",
                           "tovan agent wakeup --all &", "Usage:\n  tovan agent slot-info [flags]"}) {
    EXPECT_NE(result.out.find(text), std::string::npos) << text << "\n" << result.out;
  }
}

}  // namespace
}  // namespace tovan::testing
