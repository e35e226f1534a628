// `agent register` and `agent deregister` against the stand-in relay.
#include "agent/relay_commands.h"

#include <gtest/gtest.h>

#include <sstream>

#include "support/stand_in_relay.h"

namespace tovan::agent {
namespace {

// The relay is started in the constructor, so its base URL can be used from the first line of a
// test. GoogleTest builds a new fixture for each test, so registrations, recorded requests and
// printed text do not carry over from one to the next.
class RelayCommandsTest : public ::testing::Test {
 protected:
  RelayCommandsTest() { relay.start(); }
  // An issue of 0 and an empty branch both mean "not given". The fixed false is the `all` field,
  // which the refusal test sets by hand.
  RelayOptions options(int issue, std::string branch, std::string url) const {
    return {relay.baseURL(), "o/r", issue, std::move(branch), false, std::move(url)};
  }
  testing::StandInRelay relay;
  std::ostringstream out;
};

// Both commands get the same options, so the second has to find the record made by the first. The
// JSON shows that an issue of 0 is left out rather than sent as a number.
TEST_F(RelayCommandsTest, RegisterThenDeregisterTheSameRecord) {
  const auto o = options(0, "feature", "http://10.0.0.5:20001/wakeup");
  ASSERT_FALSE(runRelayCommand(RelayAction::Register, o, out));
  auto regs = relay.registrations();
  ASSERT_EQ(regs.size(), 1u);
  EXPECT_EQ(regs[0].toJson(), R"({"repo":"o/r","branch":"feature","url":"http://10.0.0.5:20001/wakeup"})");

  ASSERT_FALSE(runRelayCommand(RelayAction::Deregister, o, out));
  EXPECT_TRUE(relay.registrations().empty());
  // Both commands append to the one stream, so the two lines appear in call order.
  EXPECT_EQ(out.str(), "registered: relay=" + relay.baseURL() + " repo=o/r url=http://10.0.0.5:20001/wakeup\n" +
                           "deregistered: relay=" + relay.baseURL() + " repo=o/r url=http://10.0.0.5:20001/wakeup\n");
}

TEST_F(RelayCommandsTest, RefusalsBeforeAnyRequest) {
  struct Case {
    RelayAction action;
    RelayOptions o;
    std::string message;
  };
  auto wildcard = options(0, "", "http://h/wakeup");
  wildcard.all = true;  // --all cannot stand in for an issue or a branch
  const std::vector<Case> cases = {
      {RelayAction::Register, wildcard, "one of --issue or --branch is required"},
      {RelayAction::Deregister, wildcard, "one of --issue or --branch is required"},
      {RelayAction::Register, options(3, "", ""), "--url is required for register"},
      {RelayAction::Deregister, options(0, "b", ""), "--url is required for deregister"},
  };
  // ASSERT_TRUE comes first because message() is only meaningful once there is an error.
  for (const auto& c : cases) {
    auto err = runRelayCommand(c.action, c.o, out);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message(), c.message);
  }
  // Checked once after the loop: had one of the four cases reached the relay or printed a line, it
  // would show here.
  EXPECT_TRUE(relay.server().requests().empty());
  EXPECT_EQ(out.str(), "");
}

TEST_F(RelayCommandsTest, RelayAnswersAreWrapped) {
  // Nothing has been registered in this test, so the relay itself answers 404. Its body ends in a
  // newline, which stays in the message.
  auto err = runRelayCommand(RelayAction::Deregister, options(7, "", "http://h/wakeup"), out);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "deregistering: relay returned HTTP 404: not registered\n");

  // From here on /register answers 500 in place of the relay's normal handling, which would have
  // accepted this registration.
  relay.server().on("*", "/register", testing::StandInServer::reply(500, "boom\n", "text/plain"));
  err = runRelayCommand(RelayAction::Register, options(7, "", "http://h/wakeup"), out);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "registering: relay returned HTTP 500: boom\n");
}

}  // namespace
}  // namespace tovan::agent
