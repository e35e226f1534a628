// Layout of the `pr list` table (see pr_table.h).
#include "forgejo/pr_table.h"

#include <fmt/format.h>

#include "forgejo/text.h"

namespace tovan::forgejo {

namespace {

// Lays out pull requests as text lines with padded columns, shortening long titles before they are
// padded.
constexpr std::size_t kTitleLimit = 39;
// 36 bytes and three dots make 39, which leaves one space of padding in the 40-wide column.
constexpr std::size_t kTitleKept = 36;

// The address comes last and unpadded, starting after 6+1+10+1+40+1 = 59 characters when nothing
// overflows.
std::string row(std::string_view index, std::string_view state, std::string_view title, std::string_view url) {
  return fmt::format("{} {} {} {}\n", padRight(index, 6), padRight(state, 10), padRight(title, 40), url);
}

}  // namespace

std::string cutTitle(std::string_view title) {
  if (title.size() <= kTitleLimit) return std::string(title);
  return std::string(title.substr(0, kTitleKept)) + "...";
}

std::string formatPullRequestTable(const std::vector<PullRequest>& prs) {
  if (prs.empty()) return "No pull requests found.\n";
  std::string out = row("INDEX", "STATE", "TITLE", "URL");
  out += std::string(90, '-') + "\n";
  for (const auto& pr : prs) {
    out += row(std::to_string(pr.number), pr.state, cutTitle(pr.title), pr.htmlURL);
  }
  return out;
}

}  // namespace tovan::forgejo
