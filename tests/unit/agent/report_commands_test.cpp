// `agent done` and `agent opened-pr` against a stand-in dispatcher: the
// bodies sent, the lines printed, and every way they fail.
#include "agent/report_commands.h"

#include <gtest/gtest.h>

#include <sstream>

#include "support/stand_in_server.h"

namespace tovan::agent {
namespace {

using testing::StandInServer;

// Sets up a dispatcher that knows a single slot, "slot-2", and answers 404 for others. Tests pick
// success or refusal by the slot name they pass to as().
class ReportCommandsTest : public ::testing::Test {
 protected:
  ReportCommandsTest() {
    // The search includes the JSON quotes, so only the exact name matches: a body with
    // "tovan-slot-2" contains slot-2 but not "slot-2" with its opening quote, and gets the 404.
    dispatcher.on("POST", "/slot/free", [](const testing::RecordedRequest& r) {
      if (r.body.find("\"slot-2\"") == std::string::npos) return testing::StandInResponse{404, {}, "unknown slot\n"};
      return testing::StandInResponse{200, {}, ""};
    });
    dispatcher.on("POST", "/slot/opened-pr", [](const testing::RecordedRequest& r) {
      if (r.body.find("\"slot-2\"") == std::string::npos) return testing::StandInResponse{404, {}, "unknown slot\n"};
      return testing::StandInResponse{200, {}, ""};
    });
    // Started once both handlers are in place, so no request can arrive before them.
    dispatcher.start();
  }

  // Uses the dispatcher's address, so the dispatcher has to be running already; the constructor
  // sees to that.
  ReportOptions as(const std::string& slot) const { return {slot, dispatcher.baseURL()}; }

  StandInServer dispatcher;
  std::ostringstream out;
};

TEST_F(ReportCommandsTest, DoneSendsTheSlotAndPrintsIt) {
  // A false result is an empty error, that is, success.
  ASSERT_FALSE(runDone(as("slot-2"), out));
  EXPECT_EQ(out.str(), "slot slot-2 marked free\n");
  auto got = dispatcher.requestsTo("/slot/free");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].body, R"({"slot":"slot-2"})");
  EXPECT_EQ(got[0].header("Content-Type"), "application/json");
}

TEST_F(ReportCommandsTest, DoneRefusedOrUnreachable) {
  // The long form of the name is sent on as given, not shortened to slot-2, and so the dispatcher
  // refuses it.
  auto err = runDone(as("tovan-slot-2"), out);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "notifying dispatcher: HTTP 404: unknown slot\n");
  EXPECT_EQ(out.str(), "");

  // Nothing is expected to listen on this port, so the failure comes from the connection and not
  // from an HTTP status. Only the start of the message is compared, since the port and the
  // system's error text vary.
  auto down = runDone({"slot-2", "http://127.0.0.1:" + std::to_string(testing::unusedPort())}, out);
  ASSERT_TRUE(down);
  EXPECT_TRUE(down.message().starts_with("notifying dispatcher: Post \"http://127.0.0.1:")) << down.message();
}

// An empty slot makes the commands look for one in the current path. The result therefore depends
// on where the test binary is run: inside a slot worktree the lookup could succeed and the test
// would fail.
TEST_F(ReportCommandsTest, WithoutSlotOutsideAWorktreeNothingIsSent) {
  // The test runs in the build directory, which is no slot worktree.
  auto done = runDone(as(""), out);
  ASSERT_TRUE(done);
  EXPECT_TRUE(done.message().starts_with("--slot not set and could not auto-detect from path: not inside a "
                                         "tovan-slot-N worktree"))
      << done.message();
  // The missing slot is reported before the argument is looked at.
  auto opened = runOpenedPR(as(""), "zero", out);
  // "zero" is also an invalid PR number, so the message shows which of the two checks runs first.
  ASSERT_TRUE(opened);
  EXPECT_TRUE(opened.message().starts_with("--slot not set")) << opened.message();
  EXPECT_TRUE(dispatcher.requests().empty());
}

// Parsing stops at the first character that is not a digit, so "12x" gives 12, and a leading plus
// is allowed. Zero, negative numbers and text without leading digits are refused. So is a run of
// twenty nines, which is above the int64_t maximum of 9223372036854775807, rather than being
// wrapped or clamped.
TEST_F(ReportCommandsTest, OpenedPRReadsALeadingPositiveNumber) {
  struct Case {
    std::string arg;
    int64_t pr;  // 0: refused
  };
  const std::vector<Case> cases = {{"12", 12}, {"12x", 12}, {"+7", 7},   {"0", 0},  {"-3", 0},
                                   {"abc", 0}, {"", 0},     {"99999999999999999999", 0}};
  for (const auto& c : cases) {
    // Forgets the requests of earlier cases, so that the checks for none or exactly one concern
    // this case alone. The handlers have to outlast it, since the accepted cases still need their
    // 200.
    dispatcher.clear();
    std::ostringstream o;
    auto err = runOpenedPR(as("slot-2"), c.arg, o);
    if (c.pr == 0) {
      ASSERT_TRUE(err) << c.arg;
      // The message quotes the argument as typed, not the number read from it.
      EXPECT_EQ(err.message(), "pr must be a positive integer, got \"" + c.arg + "\"");
      EXPECT_TRUE(dispatcher.requests().empty()) << c.arg;
    } else {
      ASSERT_FALSE(err) << c.arg << ": " << err.message();
      EXPECT_EQ(o.str(), "slot slot-2 recorded opened PR #" + std::to_string(c.pr) + "\n");
      auto got = dispatcher.requestsTo("/slot/opened-pr");
      ASSERT_EQ(got.size(), 1u);
      // The number is sent without quotes, and "pr" comes before "slot".
      EXPECT_EQ(got[0].body, R"({"pr":)" + std::to_string(c.pr) + R"(,"slot":"slot-2"})");
    }
  }
}

// A refusal by the dispatcher is reported bare here, unlike in runDone, which puts "notifying
// dispatcher: " before it. Only a request that gets no answer has the prefix in both commands.
TEST_F(ReportCommandsTest, OpenedPRRefusalHasNoPrefixButTransportFailureHas) {
  auto refused = runOpenedPR(as("tovan-slot-9"), "4", out);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused.message(), "HTTP 404: unknown slot\n");

  auto down = runOpenedPR({"slot-2", "http://127.0.0.1:" + std::to_string(testing::unusedPort())}, "4", out);
  ASSERT_TRUE(down);
  EXPECT_TRUE(down.message().starts_with("notifying dispatcher: ")) << down.message();
  // Covers both calls above: neither printed a success line.
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace tovan::agent
