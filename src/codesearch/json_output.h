// The code-search commands' --json documents, with Sourcebot's own field
// names, for scripts and agents that would otherwise parse the text:
//
// repos: an array of {"repoId", "repoName", "repoDisplayName", "codeHostType",
//   "webUrl", "indexedAt"} in the server's order ([] when none).
// search: {"files": [{"fileName": {"text"}, "repository", "language",
//   "webUrl", "branches": [...], "chunks": [{"content", "contentStart":
//   {"lineNumber"}, "matchRanges": [{"start": {"lineNumber"}}]}]}],
//   "isSearchExhaustive", "stats": {"totalMatchCount", "actualMatchCount",
//   "fileCount", "duration"}}; "files" is [] when nothing matched. Files
//   beyond --files are left out, as in the text, and the search then counts
//   as not exhaustive.
#pragma once

#include <string>
#include <vector>

#include "codesearch/sourcebot.h"

namespace tovan::codesearch {

// Indented by two spaces, with a final line feed.
std::string reposJson(const std::vector<SourcebotRepo>& repos);
std::string searchJson(const SourcebotSearchResponse& response, int maxFiles);

}  // namespace tovan::codesearch
