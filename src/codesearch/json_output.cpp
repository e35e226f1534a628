// JSON documents of the code-search commands (see json_output.h).
#include "codesearch/json_output.h"

#include "core/json.h"

namespace tovan::codesearch {

namespace {

// Converts decoded repository lists and search answers into JSON trees and serializes them. A
// search document is built from the inside out: match starts, chunks, files, then the answer's own
// fields. Line numbers are wrapped in small objects on the way, so a match starting at 12 becomes
// {"start": {"lineNumber": 12}}.
OrderedJson lineNumber(int64_t line) { return OrderedJson{{"lineNumber", line}}; }

OrderedJson fileJson(const SourcebotFile& file) {
  OrderedJson chunks = OrderedJson::array();
  for (const auto& chunk : file.chunks) {
    // Made an array explicitly, so that a chunk without matches gives [] and not null.
    OrderedJson ranges = OrderedJson::array();
    for (int64_t start : chunk.matchStarts) ranges.push_back(OrderedJson{{"start", lineNumber(start)}});
    OrderedJson c = OrderedJson::object();
    c["content"] = chunk.content;
    c["contentStart"] = lineNumber(chunk.contentStartLine);
    c["matchRanges"] = std::move(ranges);
    chunks.push_back(std::move(c));
  }
  OrderedJson out = OrderedJson::object();
  out["fileName"] = OrderedJson{{"text", file.fileName}};
  out["repository"] = file.repository;
  out["language"] = file.language;
  out["webUrl"] = file.webURL;
  out["branches"] = file.branches;
  out["chunks"] = std::move(chunks);
  return out;
}

}  // namespace

std::string reposJson(const std::vector<SourcebotRepo>& repos) {
  OrderedJson list = OrderedJson::array();
  for (const auto& r : repos) {
    OrderedJson repo = OrderedJson::object();
    repo["repoId"] = r.repoID;
    repo["repoName"] = r.repoName;
    repo["repoDisplayName"] = r.repoDisplayName;
    repo["codeHostType"] = r.codeHostType;
    repo["webUrl"] = r.webURL;
    repo["indexedAt"] = r.indexedAt;
    list.push_back(std::move(repo));
  }
  return toJson(list, JsonStyle::Document);
}

std::string searchJson(const SourcebotSearchResponse& response, int maxFiles) {
  OrderedJson files = OrderedJson::array();
  size_t shown = response.files.size();
  // A limit of 0 or less keeps all files. The sign is tested before the cast, which would turn a
  // negative number into a huge one.
  if (maxFiles > 0 && shown > static_cast<size_t>(maxFiles)) shown = static_cast<size_t>(maxFiles);
  for (size_t i = 0; i < shown; ++i) files.push_back(fileJson(response.files[i]));
  OrderedJson out = OrderedJson::object();
  out["files"] = std::move(files);
  // With 12 files and a limit of 10, shown is 10 and this is false even if the server called its
  // search exhaustive.
  out["isSearchExhaustive"] = response.isSearchExhaustive && shown == response.files.size();
  OrderedJson stats = OrderedJson::object();
  // The statistics are the server's figures and are not reduced to the files shown. The duration
  // is passed on unscaled, unlike in the text output.
  stats["totalMatchCount"] = response.totalMatchCount;
  stats["actualMatchCount"] = response.actualMatchCount;
  stats["fileCount"] = response.fileCount;
  stats["duration"] = response.duration;
  out["stats"] = std::move(stats);
  return toJson(out, JsonStyle::Document);
}

}  // namespace tovan::codesearch
