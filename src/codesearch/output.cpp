// Rendering of repository lists and search answers (see output.h).
#include "codesearch/output.h"

#include <fmt/format.h>

#include "core/text.h"

namespace tovan::codesearch {

namespace {

// The line a chunk is numbered from: where its first match starts, else
// where its content starts.
int64_t chunkLine(const SourcebotChunk& chunk) {
  return chunk.matchStarts.empty() ? chunk.contentStartLine : chunk.matchStarts.front();
}

// Works on its own copy. Together with the line feed added by the caller, a chunk ends in exactly
// one, however many it came with.
std::string withoutTrailingLineFeeds(std::string text) {
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

void appendFile(std::string& out, const SourcebotFile& file) {
  if (file.language.empty()) {
    out += fmt::format("## {}  [{}]\n", file.fileName, file.repository);
  } else {
    out += fmt::format("## {}  [{}]  ({})\n", file.fileName, file.repository, file.language);
  }
  if (!file.webURL.empty()) out += fmt::format("   {}\n", file.webURL);
  for (const auto& chunk : file.chunks) {
    // Just the first line of a chunk gets the indent and the label; further lines are printed as
    // they came.
    out += fmt::format("   L{}: {}\n", chunkLine(chunk), withoutTrailingLineFeeds(chunk.content));
  }
  out += '\n';
}

}  // namespace

std::string formatRepos(const std::vector<SourcebotRepo>& repos) {
  if (repos.empty()) return "No repositories indexed.\n";
  std::string out;
  for (const auto& repo : repos) out += padRight(repo.repoName, 50) + "  " + repo.webURL + "\n";
  return out;
}

std::string formatSearch(const SourcebotSearchResponse& response, const SearchOutputOptions& options) {
  // Returns before the header, so the statistics line is absent here even when requested.
  if (response.files.empty()) return "No results.\n";
  size_t shown = response.files.size();
  if (options.maxFiles > 0 && shown > static_cast<size_t>(options.maxFiles)) shown = static_cast<size_t>(options.maxFiles);
  // Files cut off here count as truncation too, so the header and the statistics line agree.
  const bool exhaustive = response.isSearchExhaustive && shown == response.files.size();

  // These totals come from the server and can exceed the number of blocks printed below.
  std::string out = fmt::format("# {} match(es) across {} file(s)", response.totalMatchCount, response.fileCount);
  if (!exhaustive) out += " (results truncated \u2014 use --files or narrow your query)";
  out += "\n\n";
  for (size_t i = 0; i < shown; ++i) appendFile(out, response.files[i]);
  if (options.stats) {
    // Dividing by 1000000 gives milliseconds: a duration of 12000000 prints as 12ms.
    out += fmt::format("# stats: {} files shown / {} total, {} matches, {}ms, exhaustive={}\n", shown,
                       response.fileCount, response.totalMatchCount, response.duration / 1000000, exhaustive);
  }
  return out;
}

}  // namespace tovan::codesearch
