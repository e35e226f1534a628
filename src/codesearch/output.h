// The text that the code-search commands print: the repository list and the
// compact Markdown-like rendering of a search answer, which an agent reads
// directly.
#pragma once

#include <string>
#include <vector>

#include "codesearch/sourcebot.h"

namespace tovan::codesearch {

// One "name  url" line per repository (names padded to 50 characters), or
// "No repositories indexed." when there are none.
std::string formatRepos(const std::vector<SourcebotRepo>& repos);

struct SearchOutputOptions {
  // Most file blocks printed; 0 prints all. Servers that ignore the requested
  // file count may answer with more.
  int maxFiles = 0;
  bool stats = false;  // append the "# stats: ..." line
};

// "No results." when the answer has no files; else the header, one block per
// file and, when asked, the statistics line. Files left out by maxFiles make
// the result count as truncated.
std::string formatSearch(const SourcebotSearchResponse& response, const SearchOutputOptions& options);

}  // namespace tovan::codesearch
