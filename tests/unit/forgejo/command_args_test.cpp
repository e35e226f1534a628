// Positional numbers (decimal, optional sign, at least 1, 64-bit) and the
// "[repo] <issue>" rule: the repository is settled before the number.
#include "forgejo/command_args.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>


namespace tovan::forgejo {
namespace {

// Checks how command-line words become issue and pull request numbers. parsePositiveNumber gives
// an empty optional unless the whole word is a number in range, issueTarget pairs such a number
// with a repository and a phrase saying where that repository came from, and pullRequestNumber
// takes a number alone.
TEST(ParsePositiveNumber, AcceptsOnlyDecimalIntegersFromOne) {
  // 9223372036854775807 is the largest int64_t and is accepted; one more must give nullopt and not
  // wrap round to a negative number.
  struct Case {
    std::string in;
    std::optional<int64_t> want;
  } cases[] = {
      {"1", 1},
      {"42", 42},
      {"+5", 5},
      {"007", 7},
      {"9223372036854775807", INT64_MAX},
      {"0", std::nullopt},
      {"-3", std::nullopt},
      {"-0", std::nullopt},
      {"+0", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"+-5", std::nullopt},
      {"++5", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"5x", std::nullopt},
      {"0x10", std::nullopt},
      {"1_000", std::nullopt},
      {"1.0", std::nullopt},
      {"9223372036854775808", std::nullopt},
      {"\u0661", std::nullopt},  // Arabic-Indic one is not a decimal digit here
  };
  for (const auto& c : cases) EXPECT_EQ(parsePositiveNumber(c.in), c.want) << c.in;
}

TEST(IssueTarget, TwoArgumentsGiveRepositoryThenNumberAndReplaceTheFlag) {
  // The last argument says whether --repo was typed. It is true here, yet the first word still
  // wins over other/repo.
  auto target = issueTarget({"ozrick/tovan", "7"}, "other/repo", true);
  ASSERT_TRUE(target.ok()) << target.error().message();
  EXPECT_EQ(target->repository.repo, "ozrick/tovan");
  EXPECT_EQ(target->repository.source, "given as the argument");
  EXPECT_EQ(target->number, 7);

  target = issueTarget({"+9"}, "other/repo", true);
  ASSERT_TRUE(target.ok()) << target.error().message();
  EXPECT_EQ(target->repository.repo, "other/repo");
  EXPECT_EQ(target->repository.source, "given by --repo");
  EXPECT_EQ(target->number, 9);

  // A value not typed is the flag's default, which is TOVAN_REPO's.
  target = issueTarget({"9"}, "other/repo", false);
  ASSERT_TRUE(target.ok()) << target.error().message();
  EXPECT_EQ(target->repository.source, "from TOVAN_REPO");
}

TEST(IssueTarget, BadNumberIsQuotedAsTyped) {
  // The quotation mark inside the word is escaped in the message, so the end of the quoted text
  // stays recognisable.
  auto target = issueTarget({"o/r", "a\"b"}, "", false);
  ASSERT_FALSE(target.ok());
  EXPECT_EQ(target.error().message(), "issue must be a positive integer, got \"a\\\"b\"");
  EXPECT_EQ(pullRequestNumber("0").error().message(), "PR number must be a positive integer, got \"0\"");
  EXPECT_EQ(pullRequestNumber("12").value(), 12);
}

}  // namespace
}  // namespace tovan::forgejo
