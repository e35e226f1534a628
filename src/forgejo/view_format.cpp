// Text layout of `issue view` and `pr view` (see view_format.h).
#include "forgejo/view_format.h"

#include <fmt/format.h>

namespace tovan::forgejo {

namespace {

// Lays out issues and pull requests as text by joining a shared heading, an author line and the
// body. Titles and bodies go in unescaped, so Markdown written by users stays Markdown. Comments
// form a separate block with their own separators.
constexpr const char* kMiddleDot = "\u00b7";
constexpr const char* kRightArrow = "\u2192";

std::string heading(int64_t number, const std::string& title, const std::string& state) {
  return fmt::format("# #{} {} ({})\n\n", number, title, state);
}

// The newline is added even if the body already ends in one, so such a body is followed by an
// empty line.
std::string bodyOrPlaceholder(const std::string& body) {
  return (body.empty() ? std::string("_(no body)_") : body) + "\n";
}

}  // namespace

std::string formatDate(const Time& time) {
  Time::Civil c = time.civil();
  // Zero padding keeps the width fixed: month 3 and day 7 give "03-07".
  return fmt::format("{:04d}-{:02d}-{:02d}", c.year, c.month, c.day);
}

std::string formatDateTime(const Time& time) {
  Time::Civil c = time.civil();
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}", c.year, c.month, c.day, c.hour, c.minute);
}

std::string formatIssueView(const IssueResponse& issue) {
  return heading(issue.number, issue.title, issue.state) +
         fmt::format("@{} {} {} {} {}\n\n", issue.userLogin, kMiddleDot, formatDate(issue.createdAt), kMiddleDot,
                     issue.htmlURL) +
         bodyOrPlaceholder(issue.body);
}

std::string formatPullRequestView(const PullRequest& pr) {
  return heading(pr.number, pr.title, pr.state) +
         fmt::format("@{} {} {} {} {} {} {}\n\n", pr.userLogin, kMiddleDot, pr.headRef, kRightArrow, pr.baseRef,
                     kMiddleDot, pr.htmlURL) +
         bodyOrPlaceholder(pr.body);
}

std::string formatComments(const std::vector<IssueComment>& comments) {
  // No comments give an empty string, without a stray separator.
  std::string out;
  for (const auto& comment : comments) {
    // The leading newline matters: in Markdown, "---" directly under a line of text would turn
    // that text into a heading.
    out += fmt::format("\n---\n**@{}** {} {}\n\n{}\n", comment.userLogin, kMiddleDot,
                       formatDateTime(comment.createdAt), comment.body);
  }
  return out;
}

}  // namespace tovan::forgejo
