// What the code-search commands print, from decoded answers.
#include "codesearch/output.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tovan::codesearch {
namespace {

// Fills in the same repository, language and URL for each file, so tests only spell out names and
// chunks.
SourcebotFile file(std::string name, std::vector<SourcebotChunk> chunks) {
  return SourcebotFile{.fileName = std::move(name), .repository = "acme/w", .language = "C++",
                       .webURL = "https://f/x", .chunks = std::move(chunks)};
}

// The width counts characters, not bytes. "a/b" has 3 and gets 47 spaces; the accented name has 6
// characters in 8 UTF-8 bytes and gets 44, where counting bytes would give 42. An empty name
// becomes 50 spaces, and the 60-character one is neither cut nor padded.
TEST(FormatRepos, PadsNamesToFiftyCharactersAndKeepsLongerOnesWhole) {
  EXPECT_EQ(formatRepos({}), "No repositories indexed.\n");
  const std::string sixty(60, 'n');
  std::vector<SourcebotRepo> repos = {{.repoName = "a/b", .webURL = "https://f/a/b"},
                                      {.repoName = "caf\u00e9/\u00fc", .webURL = "u"},
                                      {.repoName = sixty, .webURL = "https://f/long"},
                                      {.repoName = "", .webURL = ""}};
  EXPECT_EQ(formatRepos(repos), "a/b" + std::string(47, ' ') + "  https://f/a/b\n" +
                                    "caf\u00e9/\u00fc" + std::string(44, ' ') + "  u\n" + sixty +
                                    "  https://f/long\n" + std::string(50, ' ') + "  \n");
}

TEST(FormatSearch, NumbersChunksByFirstMatchElseByContentStart) {
  SourcebotSearchResponse r;
  r.isSearchExhaustive = true;
  r.totalMatchCount = 3;
  r.fileCount = 1;
  // The first chunk has matches at 12 and 11 and prints L12: the first one listed counts, not the
  // lowest. Without matches the number is contentStartLine. Newlines at the end of the content are
  // dropped while those inside stay, and an empty chunk still gets its line.
  r.files = {file("a.cc", {{.content = "one\n", .contentStartLine = 10, .matchStarts = {12, 11}},
                           {.content = "two\nthree\n\n\n", .contentStartLine = 20},
                           {.content = "", .contentStartLine = 30}})};
  EXPECT_EQ(formatSearch(r, {}),
            "# 3 match(es) across 1 file(s)\n\n"
            "## a.cc  [acme/w]  (C++)\n"
            "   https://f/x\n"
            "   L12: one\n"
            "   L20: two\nthree\n"
            "   L30: \n"
            "\n");
}

TEST(FormatSearch, FileLimitTruncatesAndStatisticsReportWhatWasShown) {
  SourcebotSearchResponse r;
  r.isSearchExhaustive = true;
  r.totalMatchCount = 9;
  r.fileCount = 3;
  // Printed as 2ms: the value is in nanoseconds and is cut, not rounded, to whole milliseconds.
  r.duration = 2999999;
  r.files = {file("a", {}), file("b", {}), file("c", {})};
  // A limit of 0 means no limit, and a limit equal to the number of files cuts nothing. With 2 of
  // 3 shown, the statistics say exhaustive=false even though the response itself claims to be
  // exhaustive.
  struct Case {
    int maxFiles;
    std::string header, stats;
  } cases[] = {
      {0, "# 9 match(es) across 3 file(s)\n", "# stats: 3 files shown / 3 total, 9 matches, 2ms, exhaustive=true\n"},
      {3, "# 9 match(es) across 3 file(s)\n", "# stats: 3 files shown / 3 total, 9 matches, 2ms, exhaustive=true\n"},
      {2, "# 9 match(es) across 3 file(s) (results truncated \u2014 use --files or narrow your query)\n",
       "# stats: 2 files shown / 3 total, 9 matches, 2ms, exhaustive=false\n"},
  };
  for (const auto& c : cases) {
    std::string out = formatSearch(r, {.maxFiles = c.maxFiles, .stats = true});
    EXPECT_EQ(out.substr(0, out.find('\n') + 1), c.header) << c.maxFiles;
    EXPECT_EQ(out.substr(out.rfind("# stats:")), c.stats) << c.maxFiles;
    size_t blocks = 0;
    // Counts the file headings. The title and the statistics line start with a single "#", so they
    // do not match, and the files have no chunks whose text could.
    for (size_t at = out.find("## "); at != std::string::npos; at = out.find("## ", at + 1)) ++blocks;
    EXPECT_EQ(blocks, c.maxFiles == 0 ? 3u : static_cast<size_t>(c.maxFiles));
  }
  // With no files the totals left in r are ignored, and no statistics line is printed although it
  // was asked for.
  r.files.clear();
  EXPECT_EQ(formatSearch(r, {.stats = true}), "No results.\n");
}

}  // namespace
}  // namespace tovan::codesearch
