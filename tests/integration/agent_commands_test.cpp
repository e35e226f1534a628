// The agent one-shots as the real binary: argument rules, and the slot name
// taken from the worktree the command runs in.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/run_binary.h"
#include "support/stand_in_server.h"
#include "support/temp_dir.h"

namespace tovan::testing {
namespace {

namespace fs = std::filesystem;

class AgentCommandsTest : public ::testing::Test {
 protected:
  AgentCommandsTest() {
    dispatcher.on("POST", "/slot/free", StandInServer::reply(200, ""));
    dispatcher.on("POST", "/slot/opened-pr", StandInServer::reply(200, ""));
    dispatcher.start();
    fs::create_directories(slotDir + "/src");
  }
  RunOptions in(const std::string& dir) const {
    RunOptions o;
    o.cwd = dir;
    // PWD is set along with the working directory, so the command does not see the test runner's
    // own value.
    o.env["PWD"] = dir;
    return o;
  }
  TempDir tmp;
  std::string slotDir = tmp.file("tovan-slot-2");
  StandInServer dispatcher;
};

// The first command runs in a subdirectory and the second at the worktree's root; both must arrive
// at the same slot name.
TEST_F(AgentCommandsTest, ReportsNameTheWorktreeSlot) {
  auto done = runTovan({"agent", "done", "--dispatcher-url", dispatcher.baseURL()}, in(slotDir + "/src"));
  EXPECT_EQ(done.exitCode, 0) << done.err;
  EXPECT_EQ(done.out, "slot tovan-slot-2 marked free\n");
  // The argument "12x" is accepted for its leading digits: the output says #12 and the body
  // carries the number 12.
  auto opened = runTovan({"agent", "opened-pr", "12x", "--dispatcher-url", dispatcher.baseURL()}, in(slotDir));
  EXPECT_EQ(opened.exitCode, 0) << opened.err;
  EXPECT_EQ(opened.out, "slot tovan-slot-2 recorded opened PR #12\n");
  auto got = dispatcher.requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].body, R"({"slot":"tovan-slot-2"})");
  EXPECT_EQ(got[1].body, R"({"pr":12,"slot":"tovan-slot-2"})");
}

// Tries none and two arguments, one on each side of the limit. The error must name the count
// received, 0 or 2, and no request may go out.
TEST_F(AgentCommandsTest, OpenedPRTakesExactlyOneArgument) {
  for (const std::vector<std::string>& extra : {std::vector<std::string>{}, std::vector<std::string>{"1", "2"}}) {
    std::vector<std::string> args = {"agent", "opened-pr", "--dispatcher-url", dispatcher.baseURL()};
    args.insert(args.end(), extra.begin(), extra.end());
    auto r = runTovan(args, in(slotDir));
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("accepts 1 arg(s), received " + std::to_string(extra.size())), std::string::npos) << r.err;
  }
  EXPECT_TRUE(dispatcher.requests().empty());
}

// The temporary directory contains a slot worktree but is not inside one, so looking at the path
// upwards finds no slot.
TEST_F(AgentCommandsTest, DoneOutsideAWorktreeFailsBeforeAnyRequest) {
  auto r = runTovan({"agent", "done", "--dispatcher-url", dispatcher.baseURL()}, in(tmp.str()));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("--slot not set and could not auto-detect from path: not inside a tovan-slot-N worktree "
                       "(current path: " + tmp.str() + ")"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(dispatcher.requests().empty());
}

}  // namespace
}  // namespace tovan::testing
