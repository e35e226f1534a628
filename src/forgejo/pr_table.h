// The table that `pr list` prints.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "forgejo/pull_request.h"

namespace tovan::forgejo {

// A title longer than 39 bytes becomes its first 36 bytes and "..."; the
// cut counts bytes, so it may split a multi-byte character.
std::string cutTitle(std::string_view title);

// "No pull requests found.\n" for none; otherwise the INDEX/STATE/TITLE/URL
// header, 90 hyphens and one line per pull request, columns padded to 6, 10
// and 40 characters and never cut (a long value pushes later columns right).
std::string formatPullRequestTable(const std::vector<PullRequest>& prs);

}  // namespace tovan::forgejo
