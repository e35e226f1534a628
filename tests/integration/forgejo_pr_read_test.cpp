// `tovan pr list` / `ls` and `tovan pr view` against an HTTPS stand-in
// Forgejo: requests, the exact table and view text, comments and failures.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "ci_fixture.h"
#include "forgejo_fixture.h"

namespace tovan::testing {
namespace {

using PRListTest = ForgejoCommandTest;
using PRViewTest = ForgejoCommandTest;
// Runs without --repo are expected to end up here, so owner/name has to be what the command infers
// from the fixture's checkout. The query string is recorded apart from the path, which is why no
// constant carries one.
constexpr const char* kListedPullsPath = "/api/v1/repos/owner/name/pulls";
constexpr const char* kPRPath = "/api/v1/repos/owner/name/pulls/7";
constexpr const char* kPullCommentsPath = "/api/v1/repos/owner/name/issues/7/comments";

constexpr const char* kList = R"([
  {"number": 12, "title": "Fix flaky test", "state": "open", "html_url": "https://forge.example/owner/name/pulls/12",
   "user": {"login": "alice"}, "head": {"ref": "fix"}, "base": {"ref": "main"}, "mergeable": true},
  {"number": 9, "title": "A title that is clearly longer than forty bytes", "state": "open",
   "html_url": "https://forge.example/owner/name/pulls/9"},
  {"number": 1234567, "title": "caf\u00e9 \u2192 bar", "state": "closed", "html_url": "u"}
])";

TEST_F(PRListTest, PrintsTheTableForTheDefaultState) {
  forge.on("GET", kListedPullsPath, StandInServer::reply(200, kList));
  RunResult r = run({"pr", "list"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // The columns are 6, 10 and 40 wide with a space after each. The long title keeps 36 characters
  // plus "...", 39 in all, so one space of padding precedes the separator. The last title has 10
  // characters but 13 bytes in UTF-8, and the 30 spaces after it show that padding counts
  // characters. The seven-digit number is not cut; it shifts its row by one.
  EXPECT_EQ(r.out,
            "INDEX  STATE      TITLE                                    URL\n" + std::string(90, '-') + "\n" +
                "12     open       Fix flaky test                           https://forge.example/owner/name/pulls/12\n"
                "9      open       A title that is clearly longer than ...  https://forge.example/owner/name/pulls/9\n"
                "1234567 closed     caf\u00e9 \u2192 bar" + std::string(30, ' ') + " u\n");
  EXPECT_EQ(r.err, "");
  auto got = forge.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "GET");
  // With no flags the state is open and the limit 20. No page parameter is sent when a single page
  // can hold the limit.
  EXPECT_EQ(got[0].query, "state=open&limit=20");
  EXPECT_EQ(got[0].header("Authorization"), std::string("token ") + kEnvToken);
  EXPECT_EQ(got[0].header("Accept"), "application/json");
}

// The value "whatever" pins that the command does not check the state itself but leaves that to
// the server.
TEST_F(PRListTest, LsIsListAndTheStateGoesThroughUnchanged) {
  forge.on("GET", "/api/v1/repos/o/r/pulls", StandInServer::reply(200, "[]"));
  for (std::string state : {"all", "closed", "whatever"}) {
    // Empties the record so that the count of one below holds in each round, while the handler
    // registered before the loop keeps answering.
    forge.clear();
    // plainDir() is no checkout, so --repo has to be enough without asking git for a remote.
    RunResult r = run({"pr", "ls", "--state", state, "--repo", "o/r"}, std::nullopt, plainDir());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "No pull requests found.\n");
    auto got = forge.requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].query, "state=" + state + "&limit=20");
  }
}

TEST_F(PRListTest, RefusalsAndBadAnswers) {
  // The blanks and the newline around the body must be gone from the error line.
  forge.on("GET", kListedPullsPath, StandInServer::reply(404, "  404 page not found\n"));
  expectFailure(run({"pr", "list"}), "Forgejo returned HTTP 404: 404 page not found");

  // Registering the same method and path again replaces the earlier answer. This body is valid
  // JSON but an object where an array is needed.
  forge.on("GET", kListedPullsPath, StandInServer::reply(200, R"({"message":"not a list"})"));
  RunResult r = run({"pr", "list"});
  EXPECT_EQ(r.exitCode, 1);
  // rfind with position 0 tests for a prefix; what the JSON parser says after it is left open.
  EXPECT_EQ(lastErrorLine(r).rfind("parsing response: ", 0), 0u) << r.err;
  EXPECT_EQ(r.out, "");
}

TEST_F(PRListTest, TrailingSlashesOfTheHostAreRemoved) {
  forge.on("GET", kListedPullsPath, StandInServer::reply(200, "[]"));
  // runRaw is used where the test passes its own --host. If the slashes stayed, the request path
  // would start with more than one slash and differ from the one compared below.
  RunResult r = runRaw({"pr", "list", "--host", forge.hostPort() + "//"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto got = forge.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, kListedPullsPath);
}

TEST_F(PRListTest, GivesUpOnAHangingServerAfterTheTimeout) {
  // Shortens the request timeout for this run, so that the test need not wait for the normal one.
  env["TOVAN_TEST_FORGEJO_TIMEOUT"] = "300ms";
  forge.on("GET", kListedPullsPath, forge.hang());
  auto started = std::chrono::steady_clock::now();
  RunResult r = run({"pr", "list"});
  // Measured before release(), while the server still holds its answer, so the run can have ended
  // only through the client's own timeout. Ten seconds against 300 ms leaves room for a slow
  // machine.
  auto took = std::chrono::steady_clock::now() - started;
  forge.release();
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_FALSE(r.timedOut);
  EXPECT_LT(took, std::chrono::seconds(10));
  // The error names the method and the full URL with its query. The text between this prefix and
  // "Client.Timeout" is not compared.
  std::string prefix = "Get \"https://" + forge.hostPort() + "/api/v1/repos/owner/name/pulls?state=open&limit=20\": ";
  EXPECT_EQ(lastErrorLine(r).rfind(prefix, 0), 0u) << r.err;
  EXPECT_NE(lastErrorLine(r).find("Client.Timeout"), std::string::npos) << r.err;
}

TEST_F(PRListTest, TokenSources) {
  // A worktree's saved token serves every pr request when FORGEJO_TOKEN is unset...
  std::string slot = home.file("tovan-slot-2");
  git({"clone", "-q", checkout, slot});
  // A clone's origin is the path it was cloned from, so it is pointed at a URL from which
  // owner/name can be inferred.
  git({"-C", slot, "remote", "set-url", "origin", "https://forge.example/owner/name.git"});
  std::filesystem::create_directories(slot + "/deep/dir");
  // The clone's directory name is the key looked up here. The entry for tovan-slot-1 is there to
  // expose a wrong pick, which would send "token one".
  writeFile(home.file("credentials.json"),
            R"({"tovan-slot-1":{"forgejo_token":"one"},"tovan-slot-2":{"forgejo_token":"slot-two","forgejo_username":"bot2"}})");
  forge.on("GET", kListedPullsPath, StandInServer::reply(200, "[]"));
  env["FORGEJO_TOKEN"] = "";
  // Started two levels below the slot's root, so the slot must be found from a nested directory as
  // well.
  RunResult r = run({"pr", "list"}, std::nullopt, slot + "/deep/dir");
  ASSERT_EQ(r.exitCode, 0) << r.err;

  // ...and goes before FORGEJO_TOKEN inside the worktree (one identity per
  // slot), while outside any slot FORGEJO_TOKEN serves.
  env["FORGEJO_TOKEN"] = "from-env";
  r = run({"pr", "list"}, std::nullopt, slot);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  r = run({"pr", "list"});
  ASSERT_EQ(r.exitCode, 0) << r.err;

  // The record is not cleared between the three runs, so the index of a request is the index of
  // its run.
  auto got = forge.requests();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].header("Authorization"), "token slot-two");
  EXPECT_EQ(got[1].header("Authorization"), "token slot-two");
  EXPECT_EQ(got[2].header("Authorization"), "token from-env");
}

// A stand-in list of `count` open pull requests, numbered count..1, paged by
// "limit" (at most 50, default 30) and "page" as Forgejo pages, with the
// X-Total-Count header.
Responder pagedPulls(int count) {
  // The count is captured by value because the handler is called long after pagedPulls has
  // returned.
  return [count](const RecordedRequest& request) {
    auto values = queryValues(request.query);
    int limit = values.count("limit") ? std::stoi(values["limit"]) : 30;
    // Mirrors the server's cap: limit=120 is served as 50 and limit=0 as 1, so a client that asks
    // for more than 50 gets a short page instead of an error.
    limit = std::min(std::max(limit, 1), 50);
    const int page = values.count("page") ? std::max(std::stoi(values["page"]), 1) : 1;
    std::string body = "[";
    // With count 130, limit 50 and page 3, i runs from 100 to 129 and yields the numbers 30 down
    // to 1. A page past the end starts at or beyond count and gives an empty array.
    for (int i = (page - 1) * limit; i < std::min(count, page * limit); ++i) {
      // The body already holds "[", so a size above 1 means an item precedes this one.
      if (body.size() > 1) body += ",";
      const int number = count - i;
      body += fmt::format(R"({{"number":{},"title":"PR {}","state":"open","html_url":"u{}"}})", number, number, number);
    }
    body += "]";
    // The header carries the length of the whole list, not of the page, which lets a client tell
    // that more remain.
    return StandInResponse{200, {{"Content-Type", "application/json"}, {"X-Total-Count", std::to_string(count)}}, body};
  };
}

TEST_F(PRListTest, LimitPagesFiftyAPageAndSaysWhenMoreRemain) {
  forge.on("GET", kListedPullsPath, pagedPulls(26));
  RunResult r = run({"pr", "list"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "showing 20 of 26 pull requests; use --limit\n");
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 22);  // header, rule, 20 rows

  // Three pages: 50, 50 and the 20 still wanted of the third.
  forge.clear();
  forge.on("GET", kListedPullsPath, pagedPulls(130));
  // The page size stays 50 on the last page too. Asking for page 3 with limit=20 would start at
  // item 40 and repeat entries; instead 30 arrive and the surplus 10 are dropped.
  r = run({"pr", "list", "--limit", "120", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");  // the JSON document says what it holds
  auto doc = nlohmann::json::parse(r.out);
  ASSERT_EQ(doc.size(), 120u);
  EXPECT_EQ(doc.front()["number"], 130);
  // The list counts down from 130, so its 120th entry is 130 - 119 = 11.
  EXPECT_EQ(doc.back()["number"], 11);
  auto got = forge.requests();
  ASSERT_EQ(got.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(got[i].query, fmt::format("state=open&limit=50&page={}", i + 1));

  // The end of the list ends the paging; everything shown, nothing said.
  forge.clear();
  forge.on("GET", kListedPullsPath, pagedPulls(60));
  r = run({"pr", "list", "--limit", "500"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Sixty rows plus the header and the rule. The second page brings 10 of 50 and is the last one
  // requested.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 62);
  EXPECT_EQ(forge.requests().size(), 2u);

  expectFailure(run({"pr", "list", "--limit", "0"}), "--limit must be at least 1, got 0");
}

TEST_F(PRListTest, TeaLoginForTheHostIsTheLastSource) {
  Port443Forwarder forwarder(forge.port());
  if (!forwarder.ok()) GTEST_SKIP() << "cannot listen on 127.0.0.1:443 here";
  env["FORGEJO_TOKEN"] = std::nullopt;
  // The second login has exactly the URL of the host given below, so a comparison of whole URLs
  // would pick "second".
  writeFile(home.file(".config/tea/config.yml"),
            "logins:\n  - name: a\n    url: https://127.0.0.1:3000\n    token: tea-token\n"
            "  - name: b\n    url: https://127.0.0.1\n    token: second\n");
  forge.on("GET", kListedPullsPath, StandInServer::reply(200, "[]"));
  RunResult r = runRaw({"pr", "list", "--host", "127.0.0.1"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto got = forge.requests();
  ASSERT_EQ(got.size(), 1u);
  // Logins match by host name without the port, and the first match decides.
  EXPECT_EQ(got[0].header("Authorization"), "token tea-token");
}

constexpr const char* kPR = R"({"number": 7, "title": "Add search", "state": "open", "body": "Adds **search**.",
  "html_url": "https://forge.example/owner/name/pulls/7", "user": {"login": "tovan-slot-2"},
  "head": {"ref": "feat/search", "sha": "abc"}, "base": {"ref": "main"}})";

TEST_F(PRViewTest, PrintsThePullRequestAndItsComments) {
  forge.on("GET", kPRPath, StandInServer::reply(200, kPR));
  // The timestamp has an offset of -08:00, yet 14:05 is expected in the output: the time is shown
  // as the server wrote it, not converted to UTC, which would give 22:05.
  forge.on("GET", kPullCommentsPath, StandInServer::reply(200, R"([
    {"id": 1, "body": "LGTM", "user": {"login": "alice"}, "created_at": "2024-03-07T14:05:00-08:00"}])"));
  RunResult r = run({"pr", "view", "7", "--comments"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out,
            "# #7 Add search (open)\n\n"
            "@tovan-slot-2 \u00b7 feat/search \u2192 main \u00b7 https://forge.example/owner/name/pulls/7\n\n"
            "Adds **search**.\n"
            "\n---\n**@alice** \u00b7 2024-03-07 14:05\n\nLGTM\n");
  auto got = forge.requests();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].path, kPRPath);
  EXPECT_EQ(got[0].query, "");
  EXPECT_EQ(got[1].path, kPullCommentsPath);
  EXPECT_EQ(got[1].query, "limit=50");
  for (const auto& req : got) EXPECT_EQ(req.header("Authorization"), std::string("token ") + kEnvToken);
}

TEST_F(PRViewTest, WithoutCommentsOnlyOneRequestAndEmptyBodyPlaceholder) {
  // User, head, base and html_url are absent. Each becomes an empty text while the separators
  // around it stay, so the line under the title keeps its shape.
  forge.on("GET", kPRPath, StandInServer::reply(200, R"({"number":7,"title":"T","state":"closed","body":""})"));
  RunResult r = run({"pr", "view", "7"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "# #7 T (closed)\n\n@ \u00b7  \u2192  \u00b7 \n\n_(no body)_\n");
  EXPECT_EQ(forge.requests().size(), 1u);
}

TEST_F(PRViewTest, Failures) {
  // The number is checked first, even outside a checkout.
  expectFailure(run({"pr", "view", "abc"}, std::nullopt, plainDir()),
                "PR number must be a positive integer, got \"abc\"");
  expectFailure(run({"pr", "view"}), "accepts 1 arg(s), received 0");
  expectFailure(run({"pr", "view", "1", "2"}), "accepts 1 arg(s), received 2");
  expectFailure(run({"pr", "view", "7"}, std::nullopt, plainDir()),
                "--repo not set and could not infer from git remote: git remote get-url origin: exit status 128");
  // Covers the four runs above, so it has to stay ahead of the first one that reaches the server.
  EXPECT_TRUE(forge.requests().empty());

  forge.on("GET", kPRPath, StandInServer::reply(404, "{\"message\":\"not found\"}"));
  expectFailure(run({"pr", "view", "7"}), "Forgejo returned HTTP 404: {\"message\":\"not found\"}");

  // An absent head is accepted, but a head that is a string instead of an object makes the whole
  // answer unparsable.
  forge.on("GET", kPRPath, StandInServer::reply(200, R"({"number":7,"head":"feat"})"));
  RunResult r = run({"pr", "view", "7"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(lastErrorLine(r).rfind("parsing response: ", 0), 0u) << r.err;

  forge.on("GET", kPRPath, StandInServer::reply(200, kPR));
  forge.on("GET", kPullCommentsPath, StandInServer::reply(502, "bad gateway"));
  r = run({"pr", "view", "7", "--comments"});
  expectFailure(r, "fetching comments: Forgejo returned HTTP 502: bad gateway");
  // The pull request is written before the comments are fetched, so a failure there changes the
  // exit code and not what is already on stdout.
  EXPECT_EQ(r.out.rfind("# #7 Add search (open)\n", 0), 0u) << "the pull request stays printed";

  // An object where a list is needed; the prefix tells this failure apart from an unparsable pull
  // request.
  forge.on("GET", kPullCommentsPath, StandInServer::reply(200, "{}"));
  r = run({"pr", "view", "7", "--comments"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(lastErrorLine(r).rfind("parsing comments: ", 0), 0u) << r.err;
}

TEST_F(PRViewTest, HelpShowsInheritedFlagsWithoutContactingTheServer) {
  // The number is valid and still --help wins, so nothing is fetched.
  RunResult r = run({"pr", "view", "7", "--help"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("--comments"), std::string::npos);
  EXPECT_NE(r.out.find("--host string"), std::string::npos);
  EXPECT_NE(r.out.find("repo in owner/name form (default: $TOVAN_REPO, else inferred from git remote)"), std::string::npos);
  EXPECT_TRUE(forge.requests().empty());
}

}  // namespace
}  // namespace tovan::testing
