// The `pr list` table: the 39-byte title cut and the exact column layout.
#include "forgejo/pr_table.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tovan::forgejo {
namespace {

// Fixes the layout of the pull request table and the shortening of its titles. cutTitle is tested
// alone first, then formatPullRequestTable is compared as one complete text with header, rule and
// rows. Two measures are at work: titles are cut by bytes, but columns are padded by characters.
// Changing one without the other shifts the URL column for titles outside ASCII.
TEST(CutTitle, KeepsUpTo39BytesAndCutsLongerTo36PlusDots) {
  const std::string b39(39, 'x');
  // One byte over the limit costs four: 36 are kept and three dots bring the result back to 39.
  const std::string b40 = std::string(39, 'x') + "y";
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"short", "short"},
      {b39, b39},
      {b40, std::string(36, 'x') + "..."},
      {std::string(200, 'z'), std::string(36, 'z') + "..."},
      // 35 ASCII bytes then "é" (2 bytes) then more: byte 36 is the first half of é.
      {std::string(35, 'a') + "\u00e9" + "bbbb", std::string(35, 'a') + "\xc3" + "..."},
      // 13 three-byte arrows = 39 bytes: whole, though only 13 characters.
      {[] {
         std::string s;
         for (int i = 0; i < 13; ++i) s += "\u2192";
         return s;
       }(),
       [] {
         std::string s;
         for (int i = 0; i < 13; ++i) s += "\u2192";
         return s;
       }()},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cutTitle(c.in), c.want) << c.in;
    // Holds for both outcomes, as a cut title is 36 + 3 bytes and an uncut one was no longer than
    // 39.
    EXPECT_LE(cutTitle(c.in).size(), 39u);
  }
}

// Sets only the four fields that the table prints.
PullRequest pr(int64_t number, std::string state, std::string title, std::string url) {
  PullRequest p;
  p.number = number;
  p.state = std::move(state);
  p.title = std::move(title);
  p.htmlURL = std::move(url);
  return p;
}

TEST(PullRequestTable, EmptyListPrintsOneLine) {
  // With no rows the header and the rule are left out as well.
  EXPECT_EQ(formatPullRequestTable({}), "No pull requests found.\n");
}

TEST(PullRequestTable, HeaderRuleAndRowsInServerOrder) {
  // Number 12 stands before 3, so sorting by index would show up.
  std::vector<PullRequest> prs = {
      pr(12, "open", "Fix flaky test", "https://forge/o/r/pulls/12"),
      pr(3, "closed", "Add search", "https://forge/o/r/pulls/3"),
  };
  std::string want =
      "INDEX  STATE      TITLE                                    URL\n" +
      std::string(90, '-') + "\n" +
      "12     open       Fix flaky test                           https://forge/o/r/pulls/12\n"
      "3      closed     Add search                               https://forge/o/r/pulls/3\n";
  EXPECT_EQ(formatPullRequestTable(prs), want);
}

TEST(PullRequestTable, LongValuesPushLaterColumnsAndTitlesAreCut) {
  // The number (7 digits for a width of 6) and the state (16 letters for 10) overflow and push the
  // row to the right. The title is cut to 39 and padded to 40, which with the separator makes the
  // two spaces before the URL.
  std::vector<PullRequest> prs = {
      pr(1234567, "unexpected-state", std::string(45, 't'), "u"),
      pr(5, "open", "caf\u00e9", "v"),
  };
  std::string want =
      "INDEX  STATE      TITLE                                    URL\n" +
      std::string(90, '-') + "\n" +
      "1234567 unexpected-state " + std::string(36, 't') + "...  u\n" +
      // "café" is 5 bytes but 4 characters: padded with 36 spaces, not 35.
      "5      open       caf\u00e9" + std::string(36, ' ') + " v\n";
  EXPECT_EQ(formatPullRequestTable(prs), want);
}

}  // namespace
}  // namespace tovan::forgejo
