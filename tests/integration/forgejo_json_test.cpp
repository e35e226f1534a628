// --json on the Forgejo read commands: one JSON document on standard output,
// with Forgejo's field names, compared field by field with what the stand-in
// served; an empty result is an empty array.
#include <regex>

#include "ci_fixture.h"

namespace tovan::testing {
namespace {

using JsonOutputTest = CICommandTest;

// The double space, blank line and < > & must come through JSON output unchanged. The id and
// labels fields are served but must not be printed, which the size check in the issue test
// enforces.
Json issueRecord() {
  return Json::parse(R"({"id": 901, "number": 5, "title": "Flaky  test <in> CI", "state": "open",
    "body": "It fails\n\nsometimes & often", "user": {"login": "alice", "id": 3},
    "created_at": "2024-03-07T14:05:09+01:00", "html_url": "https://forge.example/owner/name/issues/5",
    "labels": []})");
}

// html_url is absent from kCommentFields, so its value is not compared.
Json commentRecord(int64_t id, const std::string& login, const std::string& body) {
  // The doubled braces around login matter: they make an object with one member, where a single
  // pair would make a two-element array.
  return Json{{"id", id}, {"body", body}, {"user", {{"login", login}}}, {"created_at", "2024-03-08T09:10:11Z"},
              {"html_url", "ignored"}};
}

// The branch name is derived from the number, so 7 gives feat/x7 and records in one list differ in
// each compared field that should tell them apart.
Json prRecord(int64_t number, const std::string& title) {
  return Json{{"number", number},
              {"title", title},
              {"state", "open"},
              {"body", "Body of " + title},
              {"html_url", "https://forge.example/owner/name/pulls/" + std::to_string(number)},
              {"user", {{"login", "claude-kiv-1"}}},
              {"head", {{"ref", "feat/x" + std::to_string(number)}, {"sha", "abc"}}},
              {"base", {{"ref", "main"}}},
              {"mergeable", true}};
}

// The fields of `served` named in `keys` (dotted paths for nested objects)
// equal those of `printed`.
void expectSameFields(const Json& printed, const Json& served, const std::vector<std::string>& keys) {
  for (const auto& key : keys) {
    // Turns a dotted key into a JSON pointer, so user.login becomes /user/login and reaches the
    // nested member.
    Json::json_pointer path("/" + std::regex_replace(key, std::regex("\\."), "/"));
    // Checked before the comparison because at() throws on a missing path, which would hide which
    // key was absent.
    ASSERT_TRUE(printed.contains(path)) << key << " missing in " << printed.dump();
    EXPECT_EQ(printed.at(path), served.at(path)) << key;
  }
}

// Each entry starts with a different top-level name, so the length of this list is also the number
// of top-level members the printed issue should have.
const std::vector<std::string> kIssueFields = {"number", "title", "state", "body", "user.login", "created_at", "html_url"};
const std::vector<std::string> kCommentFields = {"id", "body", "user.login", "created_at"};
const std::vector<std::string> kPRFields = {"number", "title", "state", "body", "html_url", "user.login", "head.ref",
                                            "base.ref"};

// Requires a clean exit and an empty standard error before parsing. It uses EXPECT because ASSERT
// cannot be used in a function that returns a value.
Json parsedOutput(const RunResult& r) {
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  try {
    // parse() rejects text after the document, so a stray line printed before or after it fails
    // the test.
    return Json::parse(r.out);  // the whole output is one document
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what() << "\n" << r.out;
    // The caller goes on with a null value, whose size is 0 and which is not an array, so its size
    // checks fail too.
    return Json();
  }
}

TEST_F(JsonOutputTest, IssueViewWithAndWithoutComments) {
  Json issue = issueRecord();
  Json comments = Json::array({commentRecord(11, "bob", "first <b>"), commentRecord(12, "carol", "second\nline")});
  forge.on("GET", "/api/v1/repos/owner/name/issues/5", StandInServer::reply(200, issue.dump()));
  forge.on("GET", "/api/v1/repos/owner/name/issues/5/comments", StandInServer::reply(200, comments.dump()));

  Json plain = parsedOutput(run({"issue", "view", "5", "--json"}));
  expectSameFields(plain, issue, kIssueFields);
  // Without --comments the member is left out altogether, rather than being present and empty.
  EXPECT_FALSE(plain.contains("comments"));
  // Seven fields and no more: this catches id or labels slipping into the output.
  EXPECT_EQ(plain.size(), kIssueFields.size());

  Json withComments = parsedOutput(run({"issue", "view", "5", "--comments", "--json"}));
  expectSameFields(withComments, issue, kIssueFields);
  // Must be an ASSERT, since the loop below indexes both elements.
  ASSERT_EQ(withComments["comments"].size(), 2u);
  for (size_t i = 0; i < 2; ++i) expectSameFields(withComments["comments"][i], comments[i], kCommentFields);

  forge.on("GET", "/api/v1/repos/owner/name/issues/5/comments", StandInServer::reply(200, "[]"));
  // A missing member would read as null, which does not equal an empty array, so this proves the
  // member is printed even with no comments.
  EXPECT_EQ(parsedOutput(run({"issue", "view", "5", "--comments", "--json"}))["comments"], Json::array());

  // Without the flag the text is as before.
  RunResult text = run({"issue", "view", "5"});
  EXPECT_EQ(text.out.rfind("# #5 Flaky  test <in> CI (open)\n\n", 0), 0u) << text.out;
}

TEST_F(JsonOutputTest, PullRequestListAndView) {
  // The long title and its double space must survive whole; JSON output may neither shorten nor
  // tidy it.
  Json prs = Json::array({prRecord(7, "A title that is much longer than forty bytes, with  two spaces"),
                          prRecord(8, "short")});
  forge.on("GET", "/api/v1/repos/owner/name/pulls", StandInServer::reply(200, prs.dump()));
  Json list = parsedOutput(run({"pr", "list", "--json"}));
  ASSERT_TRUE(list.is_array());
  ASSERT_EQ(list.size(), 2u);
  for (size_t i = 0; i < 2; ++i) expectSameFields(list[i], prs[i], kPRFields);
  EXPECT_EQ(parsedOutput(run({"pr", "ls", "--state", "all", "--json"})), list);

  forge.on("GET", "/api/v1/repos/owner/name/pulls", StandInServer::reply(200, "[]"));
  RunResult empty = run({"pr", "list", "--json"});
  EXPECT_EQ(parsedOutput(empty), Json::array());
  // The same empty answer gives a sentence in text mode and an empty array in JSON mode.
  EXPECT_EQ(run({"pr", "list"}).out, "No pull requests found.\n");

  Json pr = prRecord(7, "Seven");
  Json comments = Json::array({commentRecord(31, "alice", "lgtm")});
  forge.on("GET", "/api/v1/repos/owner/name/pulls/7", StandInServer::reply(200, pr.dump()));
  // A pull request's comments are read from the issue path with the same number, not from a path
  // under pulls.
  forge.on("GET", "/api/v1/repos/owner/name/issues/7/comments", StandInServer::reply(200, comments.dump()));
  Json view = parsedOutput(run({"pr", "view", "7", "--json"}));
  expectSameFields(view, pr, kPRFields);
  EXPECT_FALSE(view.contains("comments"));
  Json viewed = parsedOutput(run({"pr", "view", "7", "--comments", "--json"}));
  expectSameFields(viewed, pr, kPRFields);
  ASSERT_EQ(viewed["comments"].size(), 1u);
  expectSameFields(viewed["comments"][0], comments[0], kCommentFields);
}

// The run's id and its index in the repository are separate numbers, such as 900 and 12. prettyref
// holds a branch name or, for a pull request, # and its number. event_payload is served as a
// string and is not among the compared fields.
Json runRecord(int64_t id, int64_t index, const std::string& prettyref, const std::string& title) {
  return Json{{"id", id},           {"index_in_repo", index},
              {"prettyref", prettyref}, {"title", title},
              {"status", "failure"},    {"event", "pull_request"},
              {"created", "2024-03-07T14:05:00Z"}, {"updated", "2024-03-07T14:06:05Z"},
              {"event_payload", "{}"}};
}

TEST_F(JsonOutputTest, CILogsRunAndTaskLists) {
  std::vector<Json> runs = {runRecord(900, 12, "main", "Fix  the build"), runRecord(899, 11, "main", "Second"),
                            runRecord(898, 10, "#42", "PR run")};
  serveRuns(runs);
  const std::vector<std::string> runFields = {"id", "index_in_repo", "prettyref", "title", "status", "event",
                                              "created", "updated"};
  Json listed = parsedOutput(run({"ci", "logs", "--json"}));
  // Three runs are served but the plain listing gives the two on main; run 898, whose prettyref is
  // #42, is left out.
  ASSERT_EQ(listed.size(), 2u);
  for (size_t i = 0; i < 2; ++i) expectSameFields(listed[i], runs[i], runFields);

  // A pull request's runs: only the document, no "PR #..." line.
  forge.on("GET", "/api/v1/repos/ozrick/tovan/pulls/42", StandInServer::reply(200, R"({"head":{"ref":"feat/x"}})"));
  Json ofPR = parsedOutput(run({"ci", "logs", "--pr", "42", "--json"}));
  // Now just run 898 is listed: it matches by #42, although no run names the branch feat/x.
  ASSERT_EQ(ofPR.size(), 1u) << ofPR.dump();
  expectSameFields(ofPR[0], runs[2], runFields);

  std::vector<Json> tasks = {Json{{"id", 1327}, {"name", "lint"}, {"run_number", 12}, {"status", "success"}},
                             Json{{"id", 1326}, {"name", "test  unit"}, {"run_number", 12}, {"status", "failure"}},
                             Json{{"id", 1300}, {"name", "old"}, {"run_number", 11}, {"status", "success"}}};
  serveTasks(tasks);
  // 12 is the run's index, not its id 900. It selects the two tasks whose run_number is 12 and
  // leaves out task 1300, which belongs to run 11.
  Json taskList = parsedOutput(run({"ci", "logs", "--run", "12", "--json"}));
  ASSERT_EQ(taskList.size(), 2u);
  for (size_t i = 0; i < 2; ++i) expectSameFields(taskList[i], tasks[i], {"id", "name", "run_number", "status"});

  // A run number that matches no task is an empty result with exit code 0, not a failure.
  EXPECT_EQ(parsedOutput(run({"ci", "logs", "--run", "99", "--json"})), Json::array());
  serveRuns({});
  EXPECT_EQ(parsedOutput(run({"ci", "logs", "--branch", "none", "--json"})), Json::array());

  // Log text cannot form part of a JSON document, so the two flags together are refused instead of
  // one silently winning.
  expectFailure(run({"ci", "logs", "--run", "12", "--logs", "--json"}),
                "--json lists runs or tasks and cannot be combined with --logs, which prints log text");
}

}  // namespace
}  // namespace tovan::testing
