// The --slot and --slot-token values.
#include "dispatcher/slot_flags.h"

#include <gtest/gtest.h>

namespace tovan::dispatcher {
namespace {

TEST(SlotFlagsTest, ParsesNameAndURLAtTheFirstEquals) {
  auto slots = parseSlotFlags({"slot-1=http://127.0.0.1:19999", "slot-2=http://h:1/x?a=b=c"});
  ASSERT_TRUE(slots) << slots.error().message();
  ASSERT_EQ(slots->size(), 2u);
  EXPECT_EQ((*slots)[0], (SlotConfig{"slot-1", "http://127.0.0.1:19999", ""}));
  EXPECT_EQ((*slots)[1], (SlotConfig{"slot-2", "http://h:1/x?a=b=c", ""}));
  EXPECT_TRUE(parseSlotFlags({})->empty());
}

TEST(SlotFlagsTest, RefusesMalformedSlots) {
  for (const char* bad : {"slot-1", "=http://x", "slot-1=", "="}) {
    auto slots = parseSlotFlags({"ok=http://x", bad});
    ASSERT_FALSE(slots) << bad;
    EXPECT_EQ(slots.error().message(), std::string("invalid --slot \"") + bad + "\": expected name=URL");
  }
}

TEST(SlotFlagsTest, RefusesURLsNoRequestCouldReach) {
  struct Case {
    const char* value;
    const char* why;
  } cases[] = {
      {"s=127.0.0.1:19999", "has no scheme (http:// or https://)"},
      {"s=localhost:19999", "has no scheme (http:// or https://)"},
      {"s=ftp://127.0.0.1:19999", "has the scheme \"ftp\", not http or https"},
      {"s=file:///tmp/x", "has the scheme \"file\", not http or https"},
      {"s=http://", "names no host"},
      {"s=https:///wakeup", "names no host"},
  };
  for (const auto& c : cases) {
    auto slots = parseSlotFlags({"ok=http://x", c.value});
    ASSERT_FALSE(slots) << c.value;
    EXPECT_EQ(slots.error().message(), std::string("invalid --slot \"") + c.value + "\": the URL " + c.why +
                                           " (expected name=http://host:port)");
  }
  EXPECT_TRUE(parseSlotFlags({"a=HTTPS://h:1", "b=http://[::1]:2/"}));
}

TEST(SlotFlagsTest, TokensGoToTheLastSlotOfThatName) {
  auto slots = *parseSlotFlags({"a=http://one", "b=http://two", "a=http://three"});
  ASSERT_FALSE(applySlotTokens(slots, {"a=first", "b=t=b", "a=second"}));
  EXPECT_EQ(slots[0].token, "");
  EXPECT_EQ(slots[1].token, "t=b");
  EXPECT_EQ(slots[2].token, "second");
}

TEST(SlotFlagsTest, TokenErrorsNameTheSlotNeverTheToken) {
  auto slots = *parseSlotFlags({"a=http://one"});
  struct Case {
    const char* value;
    const char* message;
  } cases[] = {
      {"zz=secret-token", R"(--slot-token "zz": no --slot named "zz")"},
      {"a=", R"(invalid --slot-token "a": expected name=token)"},
      {"=secret-token", R"(invalid --slot-token "": expected name=token)"},
      {"secret-token", R"(invalid --slot-token "": expected name=token)"},
  };
  for (const auto& c : cases) {
    Error err = applySlotTokens(slots, {c.value});
    EXPECT_EQ(err.message(), c.message) << c.value;
  }
}

}  // namespace
}  // namespace tovan::dispatcher
