// The relay's catch-up rounds over a listing played by a function: a first
// round only takes a position, a comment never received by webhook goes to
// those registered for it once, a failed listing keeps the position, and a
// comment older than the maximum age is skipped.
#include "relay/relay_catch_up.h"

#include <gtest/gtest.h>

namespace tovan::relay {
namespace {

ForgeComment comment(int64_t id, int64_t issue, const Time& created) {
  ForgeComment c;
  c.id = id;
  c.issue = issue;
  c.login = "carol";
  c.body = "please rename it";
  c.created = created;
  c.updated = created;
  return c;
}

class RelayCatchUpTest : public ::testing::Test {
 protected:
  RelayCatchUpTest() {
    table.add(AgentRegistration{"O/R", 13, "", "http://slot/wakeup"}, now());
    table.add(AgentRegistration{"o/r", 0, "", "http://dispatcher/wakeup"}, now());
  }
  static int64_t now() { return Time::now().unixSeconds(); }
  RelayCatchUp catchUp() {
    auto lister = [this](const std::string& repo, Time since) -> Result<std::vector<ForgeComment>> {
      asked.push_back(repo);
      sinces.push_back(since);
      if (failing) return Error::make("Forgejo returned HTTP 500: down");
      return listed;
    };
    return RelayCatchUp(CommentCatchUp(lister, {}), [](const std::string&, int64_t) { return "Handle it"; }, table,
                        outbox, now);
  }
  RegistrationTable table{""};
  Outbox outbox{OutboxSettings{}, "", "", now};
  std::vector<ForgeComment> listed;
  std::vector<std::string> asked;
  std::vector<Time> sinces;
  bool failing = false;
};

TEST_F(RelayCatchUpTest, AMissedCommentReachesThoseRegisteredForItOnce) {
  auto c = catchUp();
  c.round();  // the first round lists nothing: history is never replayed
  EXPECT_TRUE(asked.empty());
  ASSERT_TRUE(outbox.position("o/r"));

  listed = {comment(501, 13, Time::now()), comment(502, 7, Time::now())};
  c.round();
  ASSERT_EQ(asked, std::vector<std::string>{"O/R"});  // one round per repository, whatever its case
  EXPECT_EQ(outbox.depth("http://slot/wakeup").depth, 1u);        // #13 only
  EXPECT_EQ(outbox.depth("http://dispatcher/wakeup").depth, 2u);  // both
  EXPECT_TRUE(outbox.commentAccepted(501));
  c.round();  // listed again (the overlap): relayed no second time
  EXPECT_EQ(outbox.depth("http://dispatcher/wakeup").depth, 2u);
  // The next round asks from the new position minus the overlap.
  EXPECT_EQ(sinces.back().unixSeconds(), outbox.position("o/r")->unixSeconds() - 5);
}

TEST_F(RelayCatchUpTest, AFailedListingKeepsThePositionAndOldCommentsAreSkipped) {
  auto c = catchUp();
  c.round();
  const Time first = *outbox.position("o/r");
  failing = true;
  c.round();
  EXPECT_EQ(*outbox.position("o/r"), first);
  failing = false;
  listed = {comment(601, 13, Time::fromUnix(now() - 25 * 3600, 0, 0))};
  c.round();
  EXPECT_FALSE(outbox.commentAccepted(601));
  EXPECT_EQ(outbox.depth("http://slot/wakeup").depth, 0u);
}

}  // namespace
}  // namespace tovan::relay
