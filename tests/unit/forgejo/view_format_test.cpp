// Text of `issue view` and `pr view`: heading, author line, body placeholder,
// comments block, and dates kept in the offset the server wrote.
#include "forgejo/view_format.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tovan::forgejo {
namespace {

// Compares the text of the issue and pull request views, their comments and their dates with
// complete expected strings. Records are filled in by hand and passed to the formatters, which
// return the text instead of printing it. Dates are shown in the offset they carry, so the samples
// use times whose UTC day is a different one. This helper parses those times for the tests.
Time at(const std::string& rfc3339) {
  auto t = Time::parseRFC3339(rfc3339);
  EXPECT_TRUE(t.ok()) << rfc3339;
  // A stamp that does not parse is already recorded as a failure; the zero time lets the test go
  // on without dereferencing an error.
  return t.ok() ? *t : Time();
}

TEST(FormatDate, UsesTheTimestampsOwnOffset) {
  struct Case {
    std::string in, date, dateTime;
  } cases[] = {
      {"2024-03-07T14:05:59Z", "2024-03-07", "2024-03-07 14:05"},
      // Late evening west of UTC is the next day in UTC: not converted.
      {"2024-03-07T23:30:00-05:00", "2024-03-07", "2024-03-07 23:30"},
      {"2024-03-08T00:10:00+09:00", "2024-03-08", "2024-03-08 00:10"},
      {"2024-12-31T09:07:00.123456+05:30", "2024-12-31", "2024-12-31 09:07"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatDate(at(c.in)), c.date) << c.in;
    EXPECT_EQ(formatDateTime(at(c.in)), c.dateTime) << c.in;
  }
}

TEST(FormatDate, ZeroTimeIsYearOne) {
  // An unset time is printed like any other date; there is no placeholder for it.
  EXPECT_EQ(formatDate(Time()), "0001-01-01");
  EXPECT_EQ(formatDateTime(Time()), "0001-01-01 00:00");
}

IssueResponse sampleIssue() {
  IssueResponse issue;
  issue.number = 42;
  issue.title = "Flaky upload test";
  issue.state = "open";
  // The body ends in a newline of its own and the view adds another, which is why the expected
  // text closes with an empty line.
  issue.body = "Steps:\n1. run it\n";
  issue.userLogin = "alice";
  issue.createdAt = at("2024-03-07T23:30:00-05:00");
  issue.htmlURL = "https://forge.example/o/r/issues/42";
  return issue;
}

TEST(FormatIssueView, HeadingAuthorLineAndBody) {
  EXPECT_EQ(formatIssueView(sampleIssue()),
            "# #42 Flaky upload test (open)\n\n"
            "@alice \u00b7 2024-03-07 \u00b7 https://forge.example/o/r/issues/42\n\n"
            "Steps:\n1. run it\n\n");
}

TEST(FormatIssueView, EmptyBodyAndMissingFields) {
  IssueResponse issue;
  // The frame stays even when the values are missing: two spaces where the title would be, empty
  // parentheses, and the dots between empty fields.
  EXPECT_EQ(formatIssueView(issue), "# #0  ()\n\n@ \u00b7 0001-01-01 \u00b7 \n\n_(no body)_\n");
}

TEST(FormatPullRequestView, ShowsBranchesWithArrow) {
  PullRequest pr;
  pr.number = 7;
  pr.title = "Add search";
  pr.state = "closed";
  pr.userLogin = "tovan-slot-2";
  pr.headRef = "feat/search";
  pr.baseRef = "main";
  pr.htmlURL = "https://forge.example/o/r/pulls/7";
  EXPECT_EQ(formatPullRequestView(pr),
            "# #7 Add search (closed)\n\n"
            "@tovan-slot-2 \u00b7 feat/search \u2192 main \u00b7 https://forge.example/o/r/pulls/7\n\n"
            "_(no body)_\n");
  // Only a body of length zero gets the placeholder; blanks count as text.
  pr.body = "  ";
  EXPECT_NE(formatPullRequestView(pr).find("\n\n  \n"), std::string::npos) << "white-space body is printed as is";
}

TEST(FormatComments, OneBlockPerCommentInOrderAndNothingForNone) {
  // The separator belongs to each comment, so no comments means no stray rule after the body.
  EXPECT_EQ(formatComments({}), "");
  std::vector<IssueComment> comments(2);
  comments[0].userLogin = "bob";
  comments[0].createdAt = at("2024-03-07T14:05:00+02:00");
  comments[0].body = "first";
  comments[1].userLogin = "carol";
  // Unlike an issue, a comment with an empty body gets no placeholder, just the newline that ends
  // its block.
  comments[1].body = "";
  EXPECT_EQ(formatComments(comments),
            "\n---\n**@bob** \u00b7 2024-03-07 14:05\n\nfirst\n"
            "\n---\n**@carol** \u00b7 0001-01-01 00:00\n\n\n");
}

}  // namespace
}  // namespace tovan::forgejo
