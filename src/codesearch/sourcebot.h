// The Sourcebot server as the code-search commands see it: the API key, the
// repository list, the search request (with its repository filter) and the
// parts of the answers that are read. Unknown keys of an answer are ignored;
// absent ones read as zero or empty.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace tovan::codesearch {

struct SourcebotRepo {
  int64_t repoID = 0;           // "repoId"
  std::string repoName;         // "repoName"
  std::string repoDisplayName;  // "repoDisplayName"
  std::string codeHostType;     // "codeHostType"
  std::string webURL;           // "webUrl"
  std::string indexedAt;        // "indexedAt"
};

struct SourcebotChunk {
  std::string content;               // "content"
  int64_t contentStartLine = 0;      // "contentStart"."lineNumber"
  std::vector<int64_t> matchStarts;  // "matchRanges"[i]."start"."lineNumber"
};

struct SourcebotFile {
  std::string fileName;  // "fileName"."text"
  std::string repository;
  std::string language;
  std::string webURL;  // "webUrl"
  std::vector<std::string> branches;
  std::vector<SourcebotChunk> chunks;
};

struct SourcebotSearchResponse {
  std::vector<SourcebotFile> files;
  bool isSearchExhaustive = false;
  int64_t totalMatchCount = 0;   // "stats"."totalMatchCount"
  int64_t actualMatchCount = 0;  // "stats"."actualMatchCount"
  int64_t fileCount = 0;         // "stats"."fileCount"
  int64_t duration = 0;          // "stats"."duration", in nanoseconds
};

// What one search asks for. A zero count or limit is left to the server,
// except the match count, which the server requires (kDefaultMatches).
struct SearchParams {
  std::string query;
  std::vector<std::string> repos;  // "--repo" values, in flag order
  int matches = 0;
  int contextLines = 0;
  int maxFileCount = 0;
};

// The match count sent when none is asked for: Sourcebot refuses a search
// without one.
inline constexpr int kDefaultMatches = 100;

// Time limit of every Sourcebot call (15 s; tests may shorten it through
// TOVAN_TEST_SOURCEBOT_TIMEOUT).
std::chrono::milliseconds sourcebotTimeout();

// "https://" + host, unchanged.
std::string sourcebotBaseURL(std::string_view host);

// SOURCEBOT_TOKEN when non-empty, else the trimmed, non-empty content of
// $HOME/.config/tovan/sourcebot-token. Error: "no Sourcebot token found; ...".
Result<std::string> resolveSourcebotToken();

// The query restricted to the given repositories by an anchored, escaped
// "repo:" filter; unchanged when there are none.
std::string repoFilterQuery(std::string_view query, const std::vector<std::string>& repos);

// The JSON body of a search: "query", "matches", then "contextLines" and
// "maxFileCount" when non-zero.
std::string searchRequestBody(const SearchParams& params);

// Every indexed repository, in the server's order, read page by page.
Result<std::vector<SourcebotRepo>> sourcebotListRepos(std::string_view baseURL, const std::string& token);

Result<SourcebotSearchResponse> sourcebotSearch(std::string_view baseURL, const std::string& token,
                                                const SearchParams& params);

// Decoders of the two answers (exposed for tests). Errors are the bare JSON
// cause; the callers add "parsing response: ".
Result<std::vector<SourcebotRepo>> decodeRepos(std::string_view body);
Result<SourcebotSearchResponse> decodeSearchResponse(std::string_view body);

}  // namespace tovan::codesearch
