// Bot logins of slots.
#include "identity/slot_username.h"

#include <gtest/gtest.h>

namespace tovan {
namespace {

// Checks how a bot login is built: without an operator name it is the slot name plus "-bot",
// otherwise agent, operator and slot are joined by dashes, with the slot shortened to its number
// when it ends in a dash and digits.
struct UsernameCase {
  std::string agent, operatorName, slot, login;
};

TEST(SlotUsernameTest, DerivesTheLoginFromAgentOperatorAndSlot) {
  const UsernameCase cases[] = {
      {"claude", "", "tovan-slot-1", "tovan-slot-1-bot"},
      {"claude", "kiv", "tovan-slot-3", "claude-kiv-3"},
      {"claude", "kiv", "tovan-slot-007", "claude-kiv-007"},
      {"claude", "kiv", "spare", "claude-kiv-spare"},
      {"claude", "kiv", "slot-3a", "claude-kiv-slot-3a"},  // digits must run to the end
      {"claude", "kiv", "slot3", "claude-kiv-slot3"},      // digits must follow a "-"
      {"claude", "kiv", "a-1-22", "claude-kiv-22"},        // the last run only
      {"claude", "kiv", "-5", "claude-kiv-5"},
      {"claude", "kiv", "slot-", "claude-kiv-slot-"},
      {"", "kiv", "tovan-slot-2", "-kiv-2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(slotUsername(c.agent, c.operatorName, c.slot), c.login) << c.slot;
  }
}

// The suffix is text, so "007" keeps its zeros. Names without one give nullopt, and slotUsername
// then uses the whole slot name.
TEST(SlotUsernameTest, NumberSuffixOnlyForTrailingDigitsAfterADash) {
  EXPECT_EQ(slotNumberSuffix("tovan-slot-007"), "007");
  EXPECT_EQ(slotNumberSuffix("tovan-slot"), std::nullopt);
  EXPECT_EQ(slotNumberSuffix("12"), std::nullopt);
  EXPECT_EQ(slotNumberSuffix(""), std::nullopt);
}

}  // namespace
}  // namespace tovan
