// The --slot and --slot-token values.
#include "dispatcher/slot_flags.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "core/file.h"
#include "support/temp_dir.h"

namespace tovan::dispatcher {
namespace {

// Checks the slot options from flag text to finished slots: parseSlotFlags turns name=URL strings
// into SlotConfig entries with an empty token, and applySlotTokens then writes name=token strings
// into those entries in place. readSlotTokenFile returns strings in that same name=token form, so
// its result can go straight to applySlotTokens, while readTokenFile returns one bare token. Many
// error texts are compared in full, so rewording a message means changing these tests too.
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
    // The bad value follows a good one, so a single malformed flag must fail the whole list and
    // not just be skipped.
    auto slots = parseSlotFlags({"ok=http://x", bad});
    ASSERT_FALSE(slots) << bad;
    EXPECT_EQ(slots.error().message(), std::string("invalid --slot \"") + bad + "\": expected name=URL");
  }
}

// A host and port without "://" must count as having no scheme; localhost:19999 could otherwise be
// read as the scheme "localhost".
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
  // The scheme is matched in either case, and a bracketed IPv6 address counts as a host.
  EXPECT_TRUE(parseSlotFlags({"a=HTTPS://h:1", "b=http://[::1]:2/"}));
}

TEST(SlotFlagsTest, TokensGoToTheLastSlotOfThatName) {
  auto slots = *parseSlotFlags({"a=http://one", "b=http://two", "a=http://three"});
  // The returned Error is false on success. Both tokens for a go to index 2, the last slot of that
  // name, where "second" overwrites "first"; index 0 keeps its empty token.
  ASSERT_FALSE(applySlotTokens(slots, {"a=first", "b=t=b", "a=second"}));
  EXPECT_EQ(slots[0].token, "");
  EXPECT_EQ(slots[1].token, "t=b");
  EXPECT_EQ(slots[2].token, "second");
}

// A value with no equals sign, or with nothing before it, may be a bare token, so the message
// quotes an empty name instead of what was typed.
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

// A secret file written with the given mode.
std::string secretFile(const testing::TempDir& dir, const std::string& text, mode_t mode) {
  std::string path = dir.file("secret");
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
  return path;
}

TEST(SlotFlagsTest, TokenFilesAreReadWithoutCommentsAndSurroundingSpace) {
  testing::TempDir dir;
  // Lines are trimmed before they are judged: an indented # still starts a comment, and the \r
  // before a newline is dropped.
  auto values = readSlotTokenFile(
      secretFile(dir, "# slot tokens\n\n  slot-1=tok-one  \r\nslot-2=tok=two\n   # indented comment\n", 0600));
  ASSERT_TRUE(values) << values.error().message();
  EXPECT_EQ(*values, (std::vector<std::string>{"slot-1=tok-one", "slot-2=tok=two"}));

  auto token = readTokenFile(secretFile(dir, "\n  forgejo-secret\n", 0400));
  ASSERT_TRUE(token) << token.error().message();
  EXPECT_EQ(*token, "forgejo-secret");

  auto empty = readTokenFile(secretFile(dir, " \n", 0600));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), dir.file("secret") + " is empty");
}

TEST(SlotFlagsTest, ABadLineOfTheTokenFileIsNamedByFileAndLineNotByItsText) {
  testing::TempDir dir;
  for (const char* bad : {"tovan-slot-2 very-secret", "=very-secret", "tovan-slot-2="}) {
    auto values = readSlotTokenFile(secretFile(dir, std::string("# tokens\ntovan-slot-1=ok\n\n") + bad + "\n", 0600));
    ASSERT_FALSE(values) << bad;
    EXPECT_EQ(values.error().message(),
              dir.file("secret") + " line 4: expected name=token (a slot name, \"=\", the slot's token)");
  }
}

TEST(SlotFlagsTest, TokenFilesOthersMayReadAreRefusedWithoutShowingTheToken) {
  testing::TempDir dir;
  // 0620 and 0602 grant no reading to group or others; the write bit alone is enough for a
  // refusal.
  for (mode_t mode : {0644, 0640, 0604, 0620, 0602}) {
    std::string path = secretFile(dir, "slot-1=very-secret\n", mode);
    for (const auto& err : {readSlotTokenFile(path).error(), readTokenFile(path).error()}) {
      ASSERT_TRUE(err) << std::oct << mode;
      EXPECT_TRUE(isUntrustedFile(err));
      EXPECT_NE(err.message().find(path + " is readable or writable by group or others"), std::string::npos)
          << err.message();
      EXPECT_EQ(err.message().find("very-secret"), std::string::npos) << err.message();
    }
  }
  // The directory gets mode 0700, so its permissions cannot be the reason for the refusal.
  std::filesystem::create_directory(dir.file("d"));
  ::chmod(dir.file("d").c_str(), 0700);
  EXPECT_FALSE(readTokenFile(dir.file("d")));
  auto missing = readTokenFile(dir.file("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + dir.file("missing") + ": no such file or directory");
}

TEST(SlotFlagsTest, FileValuesFollowTheRulesOfTheFlag) {
  testing::TempDir dir;
  auto values = readSlotTokenFile(secretFile(dir, "ghost=tok\n", 0600));
  ASSERT_TRUE(values);
  auto slots = parseSlotFlags({"slot-1=http://x"});
  // The file reader does not know the configured slots: ghost=tok is well formed and passes there,
  // and the unknown name only fails here.
  auto err = applySlotTokens(*slots, *values);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "--slot-token \"ghost\": no --slot named \"ghost\"");
}

}  // namespace
}  // namespace tovan::dispatcher
