// The search query filter, the request body and the reading of Sourcebot's
// answers, without a server.
#include "codesearch/sourcebot.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tovan::codesearch {
namespace {

// The filter goes in front of the query with one space between them; no repositories leave the
// query as it is, and an empty query leaves no trailing space. A single name stands bare, while
// two or more are grouped, since in ^a/b|c/d\.e$ without parentheses each anchor would bind to one
// alternative only. The last case runs through the regular expression metacharacters: each gets a
// backslash, while hyphen, underscore and slash stay plain.
TEST(RepoFilterQuery, AnchorsAndEscapesEveryRepositoryName) {
  struct Case {
    std::string query;
    std::vector<std::string> repos;
    std::string want;
  } cases[] = {
      {"foo", {}, "foo"},
      {"", {}, ""},
      {"foo", {"acme/widgets.core"}, "repo:^acme/widgets\\.core$ foo"},
      {"foo", {"a/b", "c/d.e"}, "repo:^(a/b|c/d\\.e)$ foo"},
      {"", {"a/b"}, "repo:^a/b$"},
      {"x", {R"(\.+*?()|[]{}^$-_/)"}, R"(repo:^\\\.\+\*\?\(\)\|\[\]\{\}\^\$-_/$ x)"},
  };
  for (const auto& c : cases) EXPECT_EQ(repoFilterQuery(c.query, c.repos), c.want) << c.want;
}

TEST(SearchRequestBody, KeepsFieldOrderAlwaysSendsMatchesAndOmitsZeros) {
  struct Case {
    SearchParams params;
    std::string want;
  } cases[] = {
      {{.query = "q", .matches = 5, .contextLines = 2, .maxFileCount = 10},
       R"({"query":"q","matches":5,"contextLines":2,"maxFileCount":10})"},
      {{.query = "q"}, R"({"query":"q","matches":100})"},
      {{.query = "a&b", .repos = {"x/y"}, .matches = 1}, R"({"query":"repo:^x/y$ a\u0026b","matches":1})"},
  };
  for (const auto& c : cases) EXPECT_EQ(searchRequestBody(c.params), c.want);
}

TEST(DecodeSearchResponse, ReadsNestedKeysAndTreatsAbsentOnesAsZero) {
  // The second chunk and the second file are empty objects on purpose: they must still yield
  // entries, filled with defaults, rather than be dropped or fail the decoding.
  auto r = decodeSearchResponse(R"({
    "files": [{"fileName": {"text": "a.go"}, "repository": "r", "branches": ["main", "dev"],
               "chunks": [{"content": "x", "contentStart": {"lineNumber": 4},
                           "matchRanges": [{"start": {"lineNumber": 9}}, {"start": {"lineNumber": 11}}]},
                          {}]},
              {}],
    "isSearchExhaustive": true,
    "stats": {"totalMatchCount": 3, "actualMatchCount": 2, "fileCount": 2, "duration": 1999999},
    "unknown": {"ignored": [1, 2]}
  })");
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The sizes are asserted, not just expected, because indexing a shorter vector below would be
  // undefined behaviour.
  ASSERT_EQ(r->files.size(), 2u);
  const auto& f = r->files[0];
  EXPECT_EQ(f.fileName, "a.go");
  EXPECT_EQ(f.repository, "r");
  EXPECT_EQ(f.language, "");
  EXPECT_EQ(f.branches, (std::vector<std::string>{"main", "dev"}));
  ASSERT_EQ(f.chunks.size(), 2u);
  EXPECT_EQ(f.chunks[0].contentStartLine, 4);
  // Of each match range only the starting line is kept, in the order received.
  EXPECT_EQ(f.chunks[0].matchStarts, (std::vector<int64_t>{9, 11}));
  EXPECT_EQ(f.chunks[1].contentStartLine, 0);
  EXPECT_TRUE(f.chunks[1].matchStarts.empty());
  EXPECT_EQ(r->files[1].fileName, "");
  EXPECT_TRUE(r->isSearchExhaustive);
  EXPECT_EQ(r->totalMatchCount, 3);
  EXPECT_EQ(r->actualMatchCount, 2);
  EXPECT_EQ(r->fileCount, 2);
  // The duration stays the integer that was sent; rounding it to a coarser unit would lose the
  // 999999.
  EXPECT_EQ(r->duration, 1999999);

  auto empty = decodeSearchResponse("{}");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->files.empty());
  EXPECT_FALSE(empty->isSearchExhaustive);
}

// Messages are compared in full, including the Go-style type names. A wrong type fails the whole
// decoding however deep it sits, and a fraction such as 1.5 is not cut down to an integer.
TEST(DecodeAnswers, WrongTypesAreErrors) {
  struct Case {
    std::string body, want;
  } search[] = {
      {"[]", "json: cannot unmarshal array into value of type codesearch.sourcebotSearchResponse"},
      {R"({"files":{}})", "json: cannot unmarshal object into field \"files\" of type []codesearch.sourcebotFile"},
      {R"({"files":[{"fileName":"a"}]})", "json: cannot unmarshal string into value of type sourcebot.fileName"},
      {R"({"stats":{"duration":"1ms"}})", "json: cannot unmarshal string into field \"duration\" of type int64"},
      {R"({"files":[{"chunks":[{"matchRanges":[{"start":{"lineNumber":1.5}}]}]}]})",
       "json: cannot unmarshal number 1.5 into field \"lineNumber\" of type int64"},
      {"", "unexpected end of JSON input"},
  };
  for (const auto& c : search) {
    auto r = decodeSearchResponse(c.body);
    ASSERT_FALSE(r.ok()) << c.body;
    EXPECT_EQ(r.error().message(), c.want) << c.body;
  }
  // A quoted number is not converted: "7" is an error where 7 is accepted.
  auto repos = decodeRepos(R"([{"repoId":"7"}])");
  ASSERT_FALSE(repos.ok());
  EXPECT_EQ(repos.error().message(), "json: cannot unmarshal string into field \"repoId\" of type int64");
}

TEST(DecodeRepos, ReadsTheRecordAndIgnoresOtherKeys) {
  auto r = decodeRepos(R"([{"repoId":7,"repoName":"a/b","repoDisplayName":"b","codeHostType":"gitea",
                            "webUrl":"https://f/a/b","indexedAt":"2026-01-01T00:00:00Z","imageUrl":"x"},{}])");
  ASSERT_TRUE(r.ok()) << r.error().message();
  // The empty object counts as a record too, so two come back.
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].repoID, 7);
  EXPECT_EQ((*r)[0].repoName, "a/b");
  EXPECT_EQ((*r)[0].repoDisplayName, "b");
  EXPECT_EQ((*r)[0].codeHostType, "gitea");
  EXPECT_EQ((*r)[0].webURL, "https://f/a/b");
  EXPECT_EQ((*r)[0].indexedAt, "2026-01-01T00:00:00Z");
  EXPECT_EQ((*r)[1].repoName, "");
}

}  // namespace
}  // namespace tovan::codesearch
