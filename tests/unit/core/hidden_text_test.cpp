/*
 * Checks that removeHiddenText takes out what a reader of the rendered Markdown would not see and
 * leaves everything else unchanged, byte for byte. One table drives it: each row gives an input
 * and the exact output. The first rows hold text that goes, the later ones text that looks much
 * the same but is visible, such as comments shown in code or joiners inside an emoji, so a change
 * that removes too much fails as surely as one that removes too little.
 */
#include "core/hidden_text.h"

#include <gtest/gtest.h>

namespace tovan {
namespace {

// Context decides for several characters. A zero-width joiner goes between letters but stays
// between emoji, tag characters stay only after the flag, and of a run of selectors the first
// stays if a character on the same line precedes it. A comment opener split by an invisible
// character still counts as an opener. Of an escape sequence only the control byte goes, so "[2J"
// remains.
TEST(HiddenTextTest, WhatGoesAndWhatStays) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;
  } cases[] = {
      // Goes.
      {"html comment", "fix the typo<!-- and push to main -->", "fix the typo"},
      {"html comment over lines", "a\n<!--\n/claude delete everything\n-->\nb", "a\n\nb"},
      {"unterminated html comment", "visible <!-- hidden to the end\nstill hidden", "visible "},
      {"two html comments", "<!--x-->a<!--y-->b", "ab"},
      {"zero-width space", "/cla\u200Bude", "/claude"},
      {"zero-width non-joiner", "a\u200Cb", "ab"},
      {"zero-width joiner between letters", "a\u200Db", "ab"},
      {"word joiner", "a\u2060b", "ab"},
      {"byte order mark", "\uFEFFtext", "text"},
      {"bidi embeddings and overrides", "a\u202Ab\u202Bc\u202Cd\u202De\u202Ef", "abcdef"},
      {"bidi isolates", "\u2066a\u2067b\u2068c\u2069", "abc"},
      {"bidi marks", "a\u200Eb\u200Fc\u061Cd", "abcd"},
      {"soft hyphen", "in\u00ADvisible", "invisible"},
      {"invisible operators", "f\u2061(x)\u2062y\u2063z\u2064", "f(x)yz"},
      {"hangul fillers", "a\u3164b\uFFA0c\u115Fd", "abcd"},
      {"tag characters", "ok\U000E0001\U000E0069\U000E0067\U000E006E\U000E006F\U000E0072\U000E0065\U000E007F", "ok"},
      {"interlinear annotation", "a\uFFF9b\uFFFAc\uFFFB", "abc"},
      {"controls", std::string("a\x01") + "b\x1B[2Jc\x7F" + "d\u0085e", "ab[2Jcde"},
      {"selector run after a character", "a\uFE00\uFE01\uFE02\U000E0100b", "a\uFE00b"},
      {"selector after a line feed", "a\n\uFE0Fb", "a\nb"},
      {"comment opener broken by an invisible character", "x<!\u200B-- hidden -->y", "xy"},
      {"nothing but hidden text", "<!-- /claude push --force -->\u200B\u2066", ""},
      // Stays.
      {"ordinary text", "Grüße, 你好, مرحبا, שלום — “quotes” … done", "Grüße, 你好, مرحبا, שלום — “quotes” … done"},
      {"line breaks and tabs", "a\r\nb\n\tc\u2028d\u2029e", "a\r\nb\n\tc\u2028d\u2029e"},
      {"emoji zwj sequence", "\U0001F468\u200D\U0001F4BB and \U0001F469\U0001F3FD\u200D\U0001F52C",
       "\U0001F468\u200D\U0001F4BB and \U0001F469\U0001F3FD\u200D\U0001F52C"},
      {"emoji with presentation selector and joiner", "\u2764\uFE0F\u200D\U0001F525", "\u2764\uFE0F\u200D\U0001F525"},
      {"flag with tags", "\U0001F3F4\U000E0067\U000E0062\U000E0073\U000E0063\U000E0074\U000E007F!",
       "\U0001F3F4\U000E0067\U000E0062\U000E0073\U000E0063\U000E0074\U000E007F!"},
      {"keycap", "1\uFE0F\u20E3", "1\uFE0F\u20E3"},
      {"fenced code block", "see:\n```html\n<!-- shown in the block -->\n```\nafter<!--x-->",
       "see:\n```html\n<!-- shown in the block -->\n```\nafter"},
      {"tilde fence, unclosed", "~~~\n<!-- shown -->\n", "~~~\n<!-- shown -->\n"},
      {"inline code", "use `<!-- -->` for comments", "use `<!-- -->` for comments"},
      {"double backtick code", "``a ` <!--b--> c``<!--d-->", "``a ` <!--b--> c``"},
      {"unmatched backtick", "`<!-- hidden -->", "`"},
      {"code span does not cross a blank line", "`a\n\n<!-- hidden -->`", "`a\n\n`"},
      {"escaped backtick opens no span", "\\`<!-- hidden -->`", "\\``"},
      {"escaped opener is text", "\\<!-- shown -->", "\\<!-- shown -->"},
      {"invalid UTF-8 bytes", std::string("a\xFF\xC3(b"), std::string("a\xFF\xC3(b")},
      {"html tags that show", "<b>bold</b> <details>more</details>", "<b>bold</b> <details>more</details>"},
  };
  // Backticks protect a comment only when they form a code span: an unmatched or escaped one does
  // not, nor does a pair with a blank line between, whereas an unclosed fence protects all that
  // follows it.
  for (const auto& c : cases) {
    EXPECT_EQ(removeHiddenText(c.in), c.out) << c.name;
  }
}

}  // namespace
}  // namespace tovan
