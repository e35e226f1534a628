// Trimming of server messages and padding of table columns by characters.
#include "core/text.h"

#include <string>

#include <gtest/gtest.h>

namespace tovan {
namespace {

TEST(TrimSpace, RemovesAsciiAndUnicodeSpaceAtBothEndsOnly) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"  \t\n", ""},
      {"\n  not found \r\n", "not found"},
      {"a  b", "a  b"},
      {"\v\fx\v\f", "x"},
      {"\u00a0nbsp\u00a0", "nbsp"},
      {"\u3000wide\u2003", "wide"},
      {"\u0085next line\u2028", "next line"},
      {"caf\u00e9", "caf\u00e9"},       // é is no space, its last byte must not be mistaken for one
      {"\xff tail \xff", "\xff tail \xff"},  // invalid bytes stay
  };
  for (const auto& c : cases) EXPECT_EQ(trimSpace(c.in), c.want) << c.in;
}

TEST(CharacterCount, CountsCharactersAndEachInvalidByte) {
  EXPECT_EQ(characterCount(""), 0u);
  EXPECT_EQ(characterCount("abc"), 3u);
  EXPECT_EQ(characterCount("h\u00e9llo"), 5u);
  EXPECT_EQ(characterCount("\u2192\U0001F600"), 2u);
  // The first byte of a cut "é" and a stray continuation byte count once each.
  EXPECT_EQ(characterCount("ab\xc3"), 3u);
  EXPECT_EQ(characterCount("\x80\x80"), 2u);
  // Encoded surrogates and overlong forms are invalid: one per byte.
  EXPECT_EQ(characterCount("\xed\xa0\x80"), 3u);
  EXPECT_EQ(characterCount("\xc0\xaf"), 2u);
}

TEST(PadRight, PadsToWidthInCharactersAndNeverCuts) {
  EXPECT_EQ(padRight("ab", 5), "ab   ");
  EXPECT_EQ(padRight("h\u00e9", 4), "h\u00e9  ");  // 3 bytes, 2 characters
  EXPECT_EQ(padRight("abcdef", 3), "abcdef");
  EXPECT_EQ(padRight("", 2), "  ");
}

}  // namespace
}  // namespace tovan
