// Who may command the agents from chat, and what a refused request leaves.
#include "dispatcher/matrix_callback.h"

#include <gtest/gtest.h>

#include "core/quote.h"
#include "fixtures.h"

namespace tovan::dispatcher::test {
namespace {

// The server name is compared as a whole. "example.org.evil.net" begins with the bot's server name
// and is still refused, and so is an ID without a colon.
TEST(MatrixSenderPolicyTest, DefaultsToTheBotsOwnHomeserver) {
  auto policy = *MatrixSenderPolicy::make({});
  EXPECT_FALSE(policy->allows("@ann:example.org")) << "nobody before the bot's identity is known";
  policy->learnOwnID("@bot:example.org");
  EXPECT_TRUE(policy->allows("@ann:example.org"));
  EXPECT_FALSE(policy->allows("@ann:example.org.evil.net"));
  EXPECT_FALSE(policy->allows("@ann:evil.net"));
  EXPECT_FALSE(policy->allows("@example.org"));
  EXPECT_EQ(policy->describe(), "senders on the bot account's own homeserver");
  // A port belongs to the server name.
  policy->learnOwnID("@bot:example.org:8448");
  // Learning an ID again replaces the first one: the sender with the port is now accepted and the
  // one without it no longer is.
  EXPECT_TRUE(policy->allows("@ann:example.org:8448"));
  EXPECT_FALSE(policy->allows("@ann:example.org"));
}

// Once a list is given, the bot's homeserver has no special standing, so @bob:example.org is
// refused. "@user:server" admits one account, "*:server" a whole server.
TEST(MatrixSenderPolicyTest, ListedUsersAndServersReplaceTheDefault) {
  auto policy = *MatrixSenderPolicy::make({"@ann:partner.org", "*:team.org"});
  policy->learnOwnID("@bot:example.org");
  EXPECT_TRUE(policy->allows("@ann:partner.org"));
  EXPECT_FALSE(policy->allows("@bob:partner.org"));
  EXPECT_TRUE(policy->allows("@bob:team.org"));
  EXPECT_FALSE(policy->allows("@bob:example.org"));
  EXPECT_EQ(policy->describe(), "@ann:partner.org, *:team.org");

  // One malformed entry fails the whole list, even next to the valid "@ok:x", and the error quotes
  // the entry at fault.
  for (const char* bad : {"ann", "@ann", "@:x", "*", "*:", "#room:x", "ann:x", ""}) {
    auto made = MatrixSenderPolicy::make({"@ok:x", bad});
    ASSERT_FALSE(made.ok()) << bad;
    EXPECT_EQ(made.error().message(),
              "invalid --allow-matrix-sender " + quote(bad) + ": expected @user:server or *:server");
  }
}

TEST(MatrixCallbackTest, RefusedSendersAreLoggedOnceAndNothingElseHappens) {
  LogCapture log;
  StandInForgejo forge;
  StandInSlot slot("slot-1");
  auto policy = *MatrixSenderPolicy::make({});
  policy->learnOwnID("@bot:example.org");
  auto callback = matrixCallback(NewDispatcher(configFor({slot.config()}, forge)), policy);

  callback("!r:example.org", "@mallory:evil.net", "!claude rm -rf");
  // Without the prefix this is ordinary talk, so it adds no log line; otherwise a refused sender
  // could fill the log by chatting.
  callback("!r:example.org", "@mallory:evil.net", "just chatting");
  EXPECT_TRUE(slot.wakeups().empty());
  EXPECT_TRUE(forge.server.requests().empty());
  EXPECT_EQ(log.count("dispatcher: ignoring !claude from @mallory:evil.net in !r:example.org: sender not "
                      "allowed (accepted: senders on the bot account's own homeserver)"),
            1);
  EXPECT_EQ(log.lines().size(), 1u);

  // The earlier refusal does not affect the callback, and an allowed sender on the same callback
  // gets through.
  callback("!r:example.org", "@ann:example.org", "!Claude ship it");
  ASSERT_EQ(slot.wakeups().size(), 1u);
  EXPECT_EQ(slot.messages()[0]["intent"], "ship it");
}

}  // namespace
}  // namespace tovan::dispatcher::test
