// quote() must match Go's strconv.Quote byte for byte.
#include "core/quote.h"

#include "core/process.h"

#include <gtest/gtest.h>

namespace tovan {
namespace {

struct QuoteCase {
  std::string input;
  std::string want;
};

TEST(Quote, MatchesGoStrconvQuote) {
  const QuoteCase cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("nul\0x", 5), R"("nul\x00x")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"\x7f", R"("\x7f")"},
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},                  // cut-off sequence
      {"\xe2\x80" "A", R"("\xe2\x80A")"},        // cut-off sequence before ASCII
      {"\xc0\xaf", R"("\xc0\xaf")"},             // overlong '/'
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},     // encoded surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // above U+10FFFF
      {"\xc2\x80", R"("\u0080")"},               // C1 control
      {"\xc2\x85", R"("\u0085")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},        // printable Latin
      {"\xe6\x97\xa5\xe6\x9c\xac", "\"\xe6\x97\xa5\xe6\x9c\xac\""},  // CJK
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji
      {"\xc2\xa0", R"("\u00a0")"},               // no-break space
      {"\xe3\x80\x80", R"("\u3000")"},           // ideographic space
      {"\xc2\xad", R"("\u00ad")"},               // soft hyphen
      {"\xe2\x80\x8b", R"("\u200b")"},           // zero width space
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xe2\x80\xa9", R"("\u2029")"},
      {"\xe2\x80\xae", R"("\u202e")"},           // right-to-left override
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xee\x80\x80", R"("\ue000")"},           // private use
      {"\xef\xbf\xbe", R"("\ufffe")"},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},      // a real U+FFFD is printable
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},   // language tag (format)
      {"\xf0\x9f\x8f\xbb", "\"\xf0\x9f\x8f\xbb\""},  // skin tone modifier (symbol)
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},   // supplementary private use
      {"\xcc\x81", "\"\xcc\x81\""},              // combining mark
  };
  for (const auto& c : cases) {
    EXPECT_EQ(quote(c.input), c.want) << "input bytes: " << c.input;
  }
}

TEST(QuoteBytes, EscapesEveryControlAndNonAsciiByte) {
  const QuoteCase cases[] = {
      {"", R"("")"},
      {"1d", R"("1d")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\t\n", R"("\x09\x0a")"},
      {"\x7f", "\"\x7f\""},
      {"\xc3\xa9", R"("\xc3\xa9")"},
      {"\xff", R"("\xff")"},
  };
  for (const auto& c : cases) EXPECT_EQ(quoteBytes(c.input), c.want);
}

TEST(ShellQuote, WritesOneSingleQuotedWord) {
  const QuoteCase cases[] = {
      {"", "''"},
      {"kube", "'kube'"},
      {"O'Brien", R"('O'\''Brien')"},
      {"''", R"(''\'''\''')"},
      {"a b;c $(d) `e`", "'a b;c $(d) `e`'"},
  };
  for (const auto& c : cases) EXPECT_EQ(shellQuote(c.input), c.want) << c.input;
}

// A real shell reads each quoted value back as exactly one word holding the
// original text, and runs nothing that the value spells.
TEST(ShellQuote, RealShellReadsTheValueBackLiterally) {
  const std::string values[] = {
      "",
      "plain",
      "O'Brien",
      "two words",
      "x; echo pwned",
      "$(echo pwned) ${HOME} $HOME",
      "`echo pwned`",
      "line\nfeed",
      "back\\slash \"dq\" '",
      "*?[a]~ # ! & | < > ( )",
  };
  for (const auto& v : values) {
    // printf prints one bracketed line per word it was given.
    ProcessResult r = runProcess({"sh", "-c", "printf '[%s]\\n' " + shellQuote(v) + " " + shellQuote(v)});
    ASSERT_FALSE(r.error) << r.error.message();
    EXPECT_EQ(r.out, "[" + v + "]\n[" + v + "]\n") << v;
  }
}

}  // namespace
}  // namespace tovan
