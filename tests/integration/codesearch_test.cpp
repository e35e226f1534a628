// `tovan codesearch` against an HTTPS stand-in Sourcebot that refuses what
// the real server refuses: the exact requests, the printed text, the token
// sources and every failure message.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/json.h"
#include "support/failure_report.h"
#include "support/run_binary.h"
#include "support/sourcebot_stand_in.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace tovan::testing {
namespace {

constexpr const char* kKey = "sb-key-5f1e";

class CodesearchTest : public ::testing::Test {
 protected:
  CodesearchTest() : sourcebot(kKey) {
    // A nullopt entry has no value at all, which differs from an empty string; the token tests use
    // both for SOURCEBOT_TOKEN. HOME points into the temporary directory, so a token file of the
    // person running the tests is not picked up.
    env = {
        {"HOME", home.str()},
        {"SSL_CERT_FILE", TestCA::get().caFile()},
        {"SSL_CERT_DIR", std::nullopt},
        {"SOURCEBOT_TOKEN", kKey},
        {"TOVAN_TEST_SOURCEBOT_TIMEOUT", std::nullopt},
    };
  }

  void SetUp() override { sourcebot.start(); }

  // `tovan codesearch args... --host <stand-in>`.
  RunResult run(std::vector<std::string> args, const std::string& host = "") {
    // `args` is a by-value copy, so case tables can be reused. {"search", "foo"} becomes
    // `codesearch search foo --host <host:port>`.
    args.insert(args.begin(), "codesearch");
    args.push_back("--host");
    args.push_back(host.empty() ? sourcebot.hostPort() : host);
    RunOptions options;
    options.env = env;
    // Far above the 300ms client timeout of the "slow" case, so there the command's own deadline
    // ends the run and not this limit.
    options.timeout = std::chrono::seconds(30);
    return runTovan(std::move(args), options);
  }

  void writeTokenFile(const std::string& text) {
    // The directories must be created first because ofstream does not create them. The temporary
    // stream is closed at the end of its statement, so the text is on disk before the binary
    // starts. The text is written exactly as given, including stray whitespace.
    auto path = home.path() / ".config/tovan/sourcebot-token";
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }

  // The stderr of a failed command: its report of the message.
  static void expectFailure(const RunResult& r, const std::string& message) {
    // A failed command must leave stdout empty, so a script reading it never takes part of an
    // error for a result.
    EXPECT_EQ(r.out, "");
    expectFailureReport(r, message);
  }

  static std::string lastErrorLine(const RunResult& r) { return reportedMessage(r); }

  static Json repo(const std::string& name) {
    // Every repository gets the same repoId, so the 130-entry listing would come out short if the
    // command merged entries by id. `imageUrl` is there to be dropped: the JSON test checks that
    // it does not come through.
    return Json{{"repoId", 7},
                {"repoName", name},
                {"repoDisplayName", name},
                {"codeHostType", "gitea"},
                {"webUrl", "https://forge.example/" + name},
                {"indexedAt", "2026-12-01T10:00:00.000Z"},
                {"imageUrl", "ignored"}};
  }

  TempDir home;
  SourcebotStandIn sourcebot;
  std::map<std::string, std::optional<std::string>> env;
};

// A search answer as Sourcebot gives it: two files, the first in a known
// language with a web URL and two chunks, the second with neither.
Json twoFileAnswer() {
  return Json::parse(R"({
    "zoektStats": {"fileCount": 2},
    "files": [
      {"fileName": {"text": "src/widget/parse.go", "matchRanges": []},
       "repository": "acme/widgets", "repositoryId": 3, "language": "Go",
       "webUrl": "https://forge.example/acme/widgets/src/branch/main/src/widget/parse.go",
       "branches": ["main"],
       "chunks": [
         {"content": "func parseConfig(path string) error {\n\n",
          "matchRanges": [{"start": {"byteOffset": 5, "column": 6, "lineNumber": 42},
                           "end": {"byteOffset": 16, "column": 17, "lineNumber": 42}}],
          "contentStart": {"byteOffset": 0, "column": 1, "lineNumber": 41}, "symbols": []},
         {"content": "\t// parseConfig again\n\treturn nil\n",
          "matchRanges": [{"start": {"lineNumber": 88}, "end": {"lineNumber": 88}},
                          {"start": {"lineNumber": 89}, "end": {"lineNumber": 89}}],
          "contentStart": {"lineNumber": 87}}
       ]},
      {"fileName": {"text": "NOTES"}, "repository": "acme/docs", "language": "", "webUrl": "",
       "chunks": [{"content": "parseConfig is documented here", "matchRanges": [],
                   "contentStart": {"lineNumber": 3}}]}
    ],
    "repositoryInfo": [],
    "isSearchExhaustive": false,
    "stats": {"actualMatchCount": 4, "totalMatchCount": 5, "fileCount": 7, "duration": 2500000,
              "matchCount": 4}
  })");
}

// How the first file of twoFileAnswer() prints.
const std::string kFirstFileBlock =
    "## src/widget/parse.go  [acme/widgets]  (Go)\n"
    "   https://forge.example/acme/widgets/src/branch/main/src/widget/parse.go\n"
    "   L42: func parseConfig(path string) error {\n"
    "   L88: \t// parseConfig again\n"
    "\treturn nil\n"
    "\n";

TEST_F(CodesearchTest, SearchPrintsHeaderFileBlocksAndStatistics) {
  sourcebot.setSearchAnswer(twoFileAnswer());
  RunResult r = run({"search", "parseConfig", "--stats"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "# 5 match(es) across 7 file(s) (results truncated \u2014 use --files or narrow your query)\n"
            "\n" +
            kFirstFileBlock +
            "## NOTES  [acme/docs]\n"
            "   L3: parseConfig is documented here\n"
            "\n"
            "# stats: 2 files shown / 7 total, 5 matches, 2ms, exhaustive=false\n");

  auto got = sourcebot.server().requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].path, "/api/search");
  EXPECT_EQ(got[0].header("X-Sourcebot-Api-Key"), kKey);
  EXPECT_EQ(got[0].header("Content-Type"), "application/json");
  // With no flags the body carries the defaults 5 and 10 and leaves out contextLines entirely.
  EXPECT_EQ(got[0].body, R"({"query":"parseConfig","matches":5,"maxFileCount":10})");
  ASSERT_EQ(sourcebot.acceptedSearches().size(), 1u);
}

TEST_F(CodesearchTest, ExhaustiveAnswerHasNoNoteAndNoStatisticsUnlessAsked) {
  Json answer = twoFileAnswer();
  answer["isSearchExhaustive"] = true;
  // Only one file is left, yet the header still says 7, because that number comes from stats and
  // not from the length of the list. The truncation note is absent since the answer is marked
  // exhaustive and no block is held back.
  answer["files"].erase(1);
  sourcebot.setSearchAnswer(answer);
  RunResult r = run({"search", "parseConfig"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out,
            "# 5 match(es) across 7 file(s)\n"
            "\n" +
            kFirstFileBlock);
}

TEST_F(CodesearchTest, RequestBodyFollowsTheFlags) {
  struct Case {
    std::vector<std::string> args;
    std::string body;
  };
  const Case cases[] = {
      {{"search", "foo"}, R"({"query":"foo","matches":5,"maxFileCount":10})"},
      {{"search", "foo", "--repo", "acme/widgets.core"},
       R"({"query":"repo:^acme/widgets\\.core$ foo","matches":5,"maxFileCount":10})"},
      {{"search", "foo", "--repo", "a/b.c", "--repo", "d/e(f)+"},
       R"({"query":"repo:^(a/b\\.c|d/e\\(f\\)\\+)$ foo","matches":5,"maxFileCount":10})"},
      {{"search", "", "--repo", "x/[y]"}, R"({"query":"repo:^x/\\[y\\]$","matches":5,"maxFileCount":10})"},
      {{"search", "a<b", "--matches", "2", "--context", "3", "--files", "0"},
       R"({"query":"a\u003cb","matches":2,"contextLines":3})"},
      // Sourcebot requires a match count: 0 asks for the stated default.
      {{"search", "foo", "--matches", "0", "--context", "0"}, R"({"query":"foo","matches":100,"maxFileCount":10})"},
  };
  // This answer has no stats object either, so the command must cope with its absence.
  sourcebot.setSearchAnswer(Json{{"files", Json::array()}});
  for (const auto& c : cases) {
    // Empties the request log so that the size check below counts this case alone. The list of
    // accepted searches is not emptied by it, which lets the check after the loop count all cases
    // together.
    sourcebot.server().clear();
    RunResult r = run(c.args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "No results.\n");
    auto got = sourcebot.server().requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].body, c.body);
  }
  EXPECT_EQ(sourcebot.acceptedSearches().size(), std::size(cases));

  // TOVAN_REPO names the repository the Forgejo commands work on; a search
  // still covers every indexed repository unless --repo restricts it.
  env["TOVAN_REPO"] = "acme/widgets";
  sourcebot.server().clear();
  ASSERT_EQ(run({"search", "foo"}).exitCode, 0);
  ASSERT_EQ(sourcebot.server().requests().size(), 1u);
  EXPECT_EQ(sourcebot.server().requests()[0].body, R"({"query":"foo","matches":5,"maxFileCount":10})");
}

TEST_F(CodesearchTest, FilesFlagLimitsPrintedBlocksWhenTheServerSendsMore) {
  Json answer = twoFileAnswer();
  // The server claims a complete answer, but --files 1 drops one of its two blocks. The command
  // must then report truncation itself, both in the header and as exhaustive=false in the
  // statistics.
  answer["isSearchExhaustive"] = true;
  answer["stats"]["fileCount"] = 2;
  sourcebot.setSearchAnswer(answer);
  RunResult r = run({"search", "parseConfig", "--files", "1", "--stats"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // `rfind(text, 0)` can match only at position 0, so comparing it with 0 is a prefix test.
  EXPECT_EQ(r.out.rfind("# 5 match(es) across 2 file(s) (results truncated \u2014 use --files or narrow your query)\n\n"
                        "## src/widget/parse.go",
                        0),
            0u)
      << r.out;
  EXPECT_EQ(r.out.find("NOTES"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n# stats: 1 files shown / 2 total, 5 matches, 2ms, exhaustive=false\n"), std::string::npos)
      << r.out;
}

TEST_F(CodesearchTest, NoFilesPrintsOnlyNoResultsEvenWithStats) {
  Json answer = twoFileAnswer();
  // The stats still claim 5 matches in 7 files; the empty file list alone decides the output.
  answer["files"] = Json::array();
  sourcebot.setSearchAnswer(answer);
  RunResult r = run({"search", "nothing", "--stats"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "No results.\n");
}

TEST_F(CodesearchTest, ReposListsEveryPageInTheServersOrder) {
  Json repos = Json::array();
  // Longer than the 50-character name column, so it must be printed whole with just the two
  // separating spaces.
  const std::string longName = "acme/" + std::string(55, 'x');  // 60 characters
  repos.push_back(repo(longName));
  for (int i = 1; i < 130; ++i) repos.push_back(repo("acme/r" + std::to_string(i)));
  sourcebot.setRepos(repos);
  RunResult r = run({"repos"});
  ASSERT_EQ(r.exitCode, 0) << r.err;

  std::string want = longName + "  https://forge.example/" + longName + "\n";
  for (int i = 1; i < 130; ++i) {
    std::string name = "acme/r" + std::to_string(i);
    // Short names are padded to 50: `acme/r1` has 7 characters and gets 43 spaces, then the two
    // separators. The longest here, `acme/r129`, has 9, so the unsigned subtraction cannot wrap.
    want += name + std::string(50 - name.size(), ' ') + "  https://forge.example/" + name + "\n";
  }
  EXPECT_EQ(r.out, want);

  auto got = sourcebot.server().requests();
  // 130 repositories make one full page of 100 and one of 30. The short second page ends the
  // listing, so no third request is made.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].method, "GET");
  EXPECT_EQ(got[0].path, "/api/repos");
  EXPECT_EQ(got[0].query, "page=1&perPage=100");
  EXPECT_EQ(got[1].query, "page=2&perPage=100");
  EXPECT_EQ(got[0].header("X-Sourcebot-Api-Key"), kKey);
}

TEST_F(CodesearchTest, ReposFromAServerThatIgnoresPagingAreListedOnce) {
  Json repos = Json::array();
  for (int i = 0; i < 100; ++i) repos.push_back(repo("acme/r" + std::to_string(i)));
  // A fixed reply gives the same 100 entries for every page number. The first page is full, so a
  // second is requested; it brings nothing new, and the command must stop there without printing
  // the repeats.
  sourcebot.server().on("GET", "/api/repos", StandInServer::reply(200, repos.dump()));
  RunResult r = run({"repos"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 100);
  EXPECT_EQ(sourcebot.server().requests().size(), 2u);
}

TEST_F(CodesearchTest, NoRepositories) {
  RunResult r = run({"repos"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "No repositories indexed.\n");
}

TEST_F(CodesearchTest, TokenFileIsUsedTrimmedWhenTheEnvironmentHasNone) {
  // An empty variable counts as no token, so the lookup moves on to the file.
  env["SOURCEBOT_TOKEN"] = "";
  writeTokenFile(std::string("\n  ") + kKey + " \n");
  RunResult r = run({"repos"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(sourcebot.server().requests().at(0).header("X-Sourcebot-Api-Key"), kKey);
}

TEST_F(CodesearchTest, MissingTokenFailsBeforeAnyRequest) {
  const std::string message =
      "no Sourcebot token found; set SOURCEBOT_TOKEN or write token to ~/.config/tovan/sourcebot-token";
  env["SOURCEBOT_TOKEN"] = std::nullopt;
  // A file holding only whitespace is empty after trimming and counts as no token. The later steps
  // remove the file and then HOME itself, and the message must stay the same each time.
  writeTokenFile(" \n\t ");
  expectFailure(run({"repos"}), message);
  expectFailure(run({"search", "foo"}), message);
  std::filesystem::remove_all(home.path() / ".config");
  expectFailure(run({"search", "foo"}), message);
  env["HOME"] = std::nullopt;
  expectFailure(run({"repos"}), message);
  // Covers all four runs above: the token is checked before anything is sent.
  EXPECT_TRUE(sourcebot.server().requests().empty());
}

TEST_F(CodesearchTest, FailuresNameTheStepAndNeverTheToken) {
  const int down = unusedPort();
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::vector<std::string> args;
    std::string host;  // empty: the stand-in
    std::string message;  // exact, or a prefix when `prefixOnly`
    bool prefixOnly = false;
  };
  const std::string base = "https://" + sourcebot.hostPort();
  const Case cases[] = {
      {"wrong key", [&] { env["SOURCEBOT_TOKEN"] = "not-the-key"; }, {"repos"}, "",
       R"(Sourcebot returned HTTP 401: {"errorCode":"NOT_AUTHENTICATED","message":"Not authenticated","statusCode":401})"},
      {"server error",
       [&] { sourcebot.server().on("POST", "/api/search", StandInServer::reply(502, "  bad gateway\n", "text/plain")); },
       {"search", "foo"}, "", "Sourcebot returned HTTP 502: bad gateway"},
      {"undecodable repos", [&] { sourcebot.server().on("GET", "/api/repos", StandInServer::reply(200, "{}")); },
       {"repos"}, "", "parsing response: json: cannot unmarshal object into value of type []codesearch.sourcebotRepo"},
      {"undecodable search",
       [&] { sourcebot.server().on("POST", "/api/search", StandInServer::reply(200, R"({"files":[{"chunks":7}]})")); },
       {"search", "foo"}, "",
       "parsing response: json: cannot unmarshal number into field \"chunks\" of type []codesearch.sourcebotChunk"},
      {"not JSON", [&] { sourcebot.server().on("POST", "/api/search", StandInServer::reply(200, "<html>")); },
       {"search", "foo"}, "", "parsing response: ", true},
      {"unreachable", [] {}, {"repos"}, "127.0.0.1:" + std::to_string(down),
       "Get \"https://127.0.0.1:" + std::to_string(down) + "/api/repos?page=1&perPage=100\": ", true},
      {"slow", [&] {
         env["TOVAN_TEST_SOURCEBOT_TIMEOUT"] = "300ms";
         sourcebot.server().on("POST", "/api/search", sourcebot.server().hang());
       },
       {"search", "foo"}, "",
       "Post \"" + base + "/api/search\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)"},
      {"token with a line break", [&] { env["SOURCEBOT_TOKEN"] = std::string(kKey) + "\r\nX-Evil: 1"; }, {"repos"}, "",
       "Get \"" + base + "/api/repos?page=1&perPage=100\": net/http: invalid header field value for "
       "\"X-Sourcebot-Api-Key\""},
      {"no query", [] {}, {"search"}, "", "accepts 1 arg(s), received 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    RunResult r = run(c.args, c.host);
    if (c.prefixOnly) {
      // The rest of these messages comes from the parser or the network layer, so only the prefix
      // is fixed. The size check still demands some detail after it.
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_EQ(lastErrorLine(r).rfind(c.message, 0), 0u) << r.err;
      EXPECT_GT(lastErrorLine(r).size(), c.message.size()) << r.err;
    } else {
      expectFailure(r, c.message);
    }
    // Checked for every case, including the rejected header value, where the key is part of the
    // offending token.
    EXPECT_EQ(r.err.find(kKey), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("not-the-key"), std::string::npos) << r.err;
    // Undoes the two variables that cases change, so the next one starts with a valid key and no
    // shortened timeout.
    env["SOURCEBOT_TOKEN"] = kKey;
    env["TOVAN_TEST_SOURCEBOT_TIMEOUT"] = std::nullopt;
  }
  // Lets go of the request held by `hang()` in the "slow" case. It waits until after the loop so
  // that the request stays unanswered for that whole run.
  sourcebot.server().release();
}

TEST_F(CodesearchTest, KeyIsNotForwardedWhenARedirectLeavesTheHost) {
  StandInServer elsewhere(Scheme::Https);
  elsewhere.on("GET", "/api/repos", StandInServer::reply(200, "[]"));
  elsewhere.start();
  const std::string target = "https://localhost:" + std::to_string(elsewhere.port()) + "/api/repos";
  sourcebot.server().on("GET", "/api/repos", [&](const RecordedRequest&) {
    return StandInResponse{302, {{"Location", target}}, ""};
  });
  RunResult r = run({"repos"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "No repositories indexed.\n");
  auto got = elsewhere.requests();
  // Proves the redirect was followed; without this, the missing key below would show nothing.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].header("X-Sourcebot-Api-Key"), "");
}

// --json: one document with Sourcebot's field names, compared field by field
// with what the stand-in served; nothing found is an empty array.
TEST_F(CodesearchTest, JsonCarriesSourcebotsFieldsAndEmptyIsAnEmptyArray) {
  Json repos = Json::array({repo("acme/widgets"), repo("acme/docs")});
  sourcebot.setRepos(repos);
  RunResult listed = run({"repos", "--json"});
  ASSERT_EQ(listed.exitCode, 0) << listed.err;
  Json got = Json::parse(listed.out);
  ASSERT_EQ(got.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    for (const char* key : {"repoId", "repoName", "repoDisplayName", "codeHostType", "webUrl", "indexedAt"}) {
      EXPECT_EQ(got[i][key], repos[i][key]) << key;
    }
    // The command writes out its own set of fields and does not pass the server's JSON through.
    EXPECT_FALSE(got[i].contains("imageUrl"));
  }

  Json answer = twoFileAnswer();
  sourcebot.setSearchAnswer(answer);
  RunResult searched = run({"search", "parseConfig", "--json"});
  ASSERT_EQ(searched.exitCode, 0) << searched.err;
  Json doc = Json::parse(searched.out);
  ASSERT_EQ(doc["files"].size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const Json& want = answer["files"][i];
    const Json& file = doc["files"][i];
    EXPECT_EQ(file["fileName"]["text"], want["fileName"]["text"]);
    for (const char* key : {"repository", "language", "webUrl"}) EXPECT_EQ(file[key], want[key]) << key;
    // The second file is served without `branches`, and the output must then carry an empty array
    // in its place.
    EXPECT_EQ(file["branches"], want.value("branches", Json::array()));
    ASSERT_EQ(file["chunks"].size(), want["chunks"].size());
    for (size_t c = 0; c < want["chunks"].size(); ++c) {
      EXPECT_EQ(file["chunks"][c]["content"], want["chunks"][c]["content"]);
      EXPECT_EQ(file["chunks"][c]["contentStart"]["lineNumber"], want["chunks"][c]["contentStart"]["lineNumber"]);
      // Sizes are asserted before the loop so that indexing stays within both arrays.
      ASSERT_EQ(file["chunks"][c]["matchRanges"].size(), want["chunks"][c]["matchRanges"].size());
      for (size_t m = 0; m < want["chunks"][c]["matchRanges"].size(); ++m) {
        EXPECT_EQ(file["chunks"][c]["matchRanges"][m]["start"]["lineNumber"],
                  want["chunks"][c]["matchRanges"][m]["start"]["lineNumber"]);
      }
    }
  }
  EXPECT_EQ(doc["isSearchExhaustive"], false);
  for (const char* key : {"totalMatchCount", "actualMatchCount", "fileCount", "duration"}) {
    EXPECT_EQ(doc["stats"][key], answer["stats"][key]) << key;
  }

  answer["files"] = Json::array();
  sourcebot.setSearchAnswer(answer);
  // Parsing the whole of stdout fails if a statistics line follows the document, so this also
  // shows that --stats adds no text to JSON output.
  RunResult none = run({"search", "nothing", "--json", "--stats"});
  ASSERT_EQ(none.exitCode, 0) << none.err;
  EXPECT_EQ(Json::parse(none.out)["files"], Json::array());
  sourcebot.setRepos(Json::array());
  RunResult noRepos = run({"repos", "--json"});
  ASSERT_EQ(noRepos.exitCode, 0) << noRepos.err;
  // Compared as text because an empty list must be written as `[]` and not as null.
  EXPECT_EQ(noRepos.out, "[]\n");
}

}  // namespace
}  // namespace tovan::testing
