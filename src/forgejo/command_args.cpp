// Positional numbers and the "[repo] <issue>" pair (see command_args.h).
#include "forgejo/command_args.h"

#include <charconv>

#include <fmt/format.h>

#include "core/quote.h"

namespace tovan::forgejo {

// Turns positional arguments and the --repo value into checked values for the commands.
// issueTarget picks which argument is which, then calls settleRepository and this parser;
// pullRequestNumber uses the parser alone. Bad input comes back as an empty optional here and as
// an Error from the others.
std::optional<int64_t> parsePositiveNumber(std::string_view text) {
  // std::from_chars accepts a minus but no plus, so the plus is removed by hand.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    // "+-5" and a lone "+" are not numbers.
    if (text.empty() || text.front() == '-') return std::nullopt;
  }
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  // Overflow sets ec, and a partial match such as "12abc" stops before the end; both are refused.
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  if (value < 1) return std::nullopt;
  return value;
}

Result<IssueTarget> issueTarget(const cli::Args& args, const std::string& repoFlag, bool flagGiven) {
  std::string repo = repoFlag;
  RepoValue how = flagGiven ? RepoValue::Flag : RepoValue::Default;
  std::string numberArg = args.at(0);
  if (args.size() >= 2) {
    repo = args[0];
    how = RepoValue::Argument;
    numberArg = args[1];
  }
  auto settled = settleRepositoryTarget(repo, how);
  if (!settled) return settled.error();
  auto number = parsePositiveNumber(numberArg);
  if (!number) return Error::usage(fmt::format("issue must be a positive integer, got {}", quote(numberArg)));
  return IssueTarget{std::move(*settled), *number};
}

Result<int64_t> pullRequestNumber(const std::string& arg) {
  auto number = parsePositiveNumber(arg);
  if (!number) return Error::usage(fmt::format("PR number must be a positive integer, got {}", quote(arg)));
  return *number;
}

}  // namespace tovan::forgejo
