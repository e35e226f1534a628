// `tovan ci logs` against the HTTPS stand-in Forgejo and a stand-in kubectl
// serving real Zstandard data: the decision table, the exact requests and
// kubectl arguments, the tables byte for byte, and every failure message.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ci_fixture.h"
#include "support/failure_report.h"

namespace tovan::testing {
namespace {

using CILogsTest = CICommandTest;

// The log path of task 1326. The directory before the file name is the low byte of the task ID as
// two hex digits: 1326 is 5 * 256 + 46, and 46 is 2e. A test that uses another task ID has to work
// out that directory again, such as 84 for task 900.
constexpr const char* kDefaultLog = "/data/gitea/actions_log/ozrick/tovan/2e/1326.log.zst";

// Builds one entry of the run list. `index` is the number that --run and the INDEX column use;
// `id` is a separate one. The payload goes in as a string holding JSON, not as a nested object,
// and an empty `fullRef` leaves "ref" out of it, as in the pull request runs here. The default
// times lie 45 seconds apart, so such a run shows a duration of 45s.
Json runJson(int64_t id, int64_t index, const std::string& prettyref, const std::string& event,
         const std::string& fullRef, const std::string& title = "t", const std::string& status = "success",
         const std::string& created = "2024-03-07T10:00:00Z", const std::string& updated = "2024-03-07T10:00:45Z") {
  Json payload = Json::object();
  if (!fullRef.empty()) payload["ref"] = fullRef;
  return Json{{"id", id},           {"index_in_repo", index}, {"prettyref", prettyref},
              {"event", event},     {"title", title},         {"status", status},
              {"created", created}, {"updated", updated},     {"event_payload", toJson(payload)},
              {"html_url", "u"}};
}

// Builds one entry of the task list. `runNumber` has to equal the `index` of a run, not its `id`,
// for --run to pick the task.
Json task(int64_t id, int64_t runNumber, const std::string& name = "build", const std::string& status = "success") {
  return Json{{"id", id}, {"name", name}, {"run_number", runNumber}, {"status", status}};
}

TEST_F(CILogsTest, DirectTaskLogComesStraightFromThePod) {
  // The tab, the multi-byte characters and the missing final newline make the comparison strict: a
  // command that copied line by line and ended each line with a newline would fail it.
  std::string text = "line one\n\tline two \xe2\x86\x92 caf\xc3\xa9\nno final newline";
  putLog(kDefaultLog, text);
  // --run, --pr and --branch are ignored and no API request is made.
  RunResult r = runRaw({"ci", "logs", "--task", "1326", "--logs", "--run", "5", "--pr", "3", "--branch", "x",
                        "--host", forge.hostPort()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, text);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(forge.requests().empty());
  auto calls = kubectlCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], kubectlArgs(kDefaultLog));
}

TEST_F(CILogsTest, LogPathAndPodFlags) {
  struct Case {
    std::string task;
    std::string path;
  };
  // Only the low byte of the ID chooses the directory: 5 gives 05, 255 gives ff, 256 wraps round
  // to 00, and 4294967297, which is 2^32 + 1, gives 01. The last one also needs an ID wider than
  // 32 bits, since a truncated one would ask for 1.log.zst.
  for (const Case& c : std::vector<Case>{{"5", "/logs/o/r/05/5.log.zst"},
                                         {"255", "/logs/o/r/ff/255.log.zst"},
                                         {"256", "/logs/o/r/00/256.log.zst"},
                                         {"4294967297", "/logs/o/r/01/4294967297.log.zst"}}) {
    SCOPED_TRACE(c.task);
    putLog(c.path, "log of " + c.task + "\n");
    std::filesystem::remove(kubectlLog);
    RunResult r = run({"ci", "logs", "--task", c.task, "--logs", "--repo", "o/r", "--namespace", "ns",
                       "--deployment", "fj", "--container", "app", "--log-prefix", "/logs"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "log of " + c.task + "\n");
    auto calls = kubectlCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], (std::vector<std::string>{"exec", "-n", "ns", "deployment/fj", "-c", "app", "--", "cat",
                                                  c.path}));
  }
}

TEST_F(CILogsTest, LargeLogPassesThroughWhole) {
  std::string text;
  // The size of the text ends the loop, not the counter. Three million bytes are more than a pipe
  // holds at once, so the command has to keep reading and writing until the stream ends.
  for (int i = 0; text.size() < 3'000'000; ++i) text += "step " + std::to_string(i) + " output of the build\n";
  putLog(kDefaultLog, text);
  RunResult r = run({"ci", "logs", "--task", "1326", "--logs"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out.size(), text.size());
  // A plain comparison keeps a failure short: EXPECT_EQ on the two strings would print megabytes.
  EXPECT_TRUE(r.out == text);
}

// The stderr of a failed command that may begin with a child's own
// diagnostics: those, then the report of the message.
void expectFailureAfter(const RunResult& r, const std::string& before, const std::string& message) {
  // The helper takes the message before the leading diagnostics, the reverse of this function's
  // order. Both are strings, so swapping them would still compile.
  expectFailureReport(r, message, before);
}

TEST_F(CILogsTest, LogFailures) {
  // A missing file: kubectl's diagnostics reach stderr first, then the wrapped error.
  RunResult r = run({"ci", "logs", "--task", "1326", "--logs"});
  expectFailureAfter(r,
                     std::string("cat: ") + kDefaultLog + ": No such file or directory\n" +
                         "command terminated with exit code 1\n",
                     std::string("kubectl exec cat ") + kDefaultLog + ": exit status 1");
  EXPECT_EQ(r.out, "");

  // Bytes that are no Zstandard stream: zstd's own complaint stays hidden.
  putRaw(kDefaultLog, "this is not zstd data\n");
  r = run({"ci", "logs", "--task", "1326", "--logs"});
  expectFailureAfter(r, "", "zstd decompress: exit status 1");
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.find("zstd:"), std::string::npos) << r.err;

  // A stream cut short fails although kubectl itself succeeded.
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "line " + std::to_string(i) + "\n";
  std::string whole = compress(text);
  putRaw(kDefaultLog, whole.substr(0, whole.size() / 2));
  r = run({"ci", "logs", "--task", "1326", "--logs"});
  expectFailureAfter(r, "", "zstd decompress: exit status 1");
  // What was unpacked before the failure may already be on standard output, so no exact length is
  // expected: the output has to be shorter than the text and has to be its beginning. An empty
  // output meets both checks.
  EXPECT_LT(r.out.size(), text.size());
  EXPECT_EQ(text.compare(0, r.out.size(), r.out), 0);
}

TEST_F(CILogsTest, MissingTools) {
  putLog(kDefaultLog, "text\n");
  // No kubectl anywhere on PATH (zstd alone is there).
  std::string onlyZstd = home.file("only-zstd");
  std::filesystem::create_directories(onlyZstd);
  std::filesystem::create_symlink("/usr/bin/zstd", onlyZstd + "/zstd");
  env["PATH"] = onlyZstd;
  RunResult r = run({"ci", "logs", "--task", "1326", "--logs"});
  expectFailureAfter(r, "",
                     std::string("kubectl exec cat ") + kDefaultLog +
                         ": exec: \"kubectl\": executable file not found in $PATH");

  // kubectl works but there is no zstd.
  std::string noZstd = home.file("no-zstd");
  std::filesystem::create_directories(noZstd);
  std::filesystem::create_symlink(bin + "/kubectl", noZstd + "/kubectl");
  std::filesystem::create_symlink("/bin/cat", noZstd + "/cat");
  env["PATH"] = noZstd;
  r = run({"ci", "logs", "--task", "1326", "--logs"});
  expectFailureAfter(r, "", "zstd decompress: exec: \"zstd\": executable file not found in $PATH");
  EXPECT_EQ(kubectlCalls().size(), 1u);  // only the second run found a kubectl
}

TEST_F(CILogsTest, AllLogsOfARunGoOnPastAFailure) {
  // Tasks 901 and 898 belong to the neighbouring runs and must not be fetched. Four entries are
  // fewer than a page of 50, so one request ends the scan.
  serveTasks({task(901, 863), task(900, 862, "lint", "failure"), task(899, 862, "test", "success"),
              task(898, 861)});
  putLog("/data/gitea/actions_log/ozrick/tovan/84/900.log.zst", "lint says no\n");
  // Task 899 has no log in the pod.
  RunResult r = run({"ci", "logs", "--run", "862", "--logs"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // A printed log is followed by one extra newline, which makes the blank line before the next
  // heading. The heading of task 899 is printed although its fetch fails, and the reason goes to
  // standard error.
  EXPECT_EQ(r.out,
            "=== Task 900: lint [failure] ===\n"
            "lint says no\n\n"
            "=== Task 899: test [success] ===\n");
  EXPECT_EQ(r.err, "cat: /data/gitea/actions_log/ozrick/tovan/83/899.log.zst: No such file or directory\n"
                   "command terminated with exit code 1\n"
                   "  error fetching logs: kubectl exec cat /data/gitea/actions_log/ozrick/tovan/83/899.log.zst: "
                   "exit status 1\n");
  auto calls = kubectlCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], kubectlArgs("/data/gitea/actions_log/ozrick/tovan/84/900.log.zst"));
}

TEST_F(CILogsTest, TaskTableOfARun) {
  serveTasks({task(1327, 863), task(1326, 862, "build", "failure"), task(1325, 862, "a-very-long-job-name", "success")});
  serveRuns({runJson(5001, 863, "main", "push", "refs/heads/main"),
             runJson(5000, 862, "#42", "pull_request", "", "Fix it", "failure")});
  RunResult r = run({"ci", "logs", "--run", "862"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out,
            "Run 862: failure [#42] Fix it\n\n"
            "TASK_ID  STATUS       NAME\n" + std::string(60, '-') + "\n" +
                "1326     failure      build\n"
                "1325     success      a-very-long-job-name\n"
                "\nUse --run 862 --logs to print all logs, or --task <TASK_ID> --logs for one task.\n");
  auto runs = forge.requestsTo(kRunsPath);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].query, "run_number=862&limit=1");
  auto tasks = forge.requestsTo(kTasksPath);
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].query, "limit=50&page=1");
  EXPECT_EQ(tasks[0].header("Authorization"), std::string("token ") + kEnvToken);
  EXPECT_EQ(tasks[0].header("Accept"), "application/json");
  EXPECT_TRUE(kubectlCalls().empty());

  // Without the run header when that lookup fails; no tasks: one line only.
  forge.on("GET", kRunsPath, StandInServer::reply(500, "boom"));
  r = run({"ci", "logs", "--run", "862"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // rfind with position 0 tests for a prefix: the table now opens the output, with neither the run
  // line nor the blank line before it.
  EXPECT_EQ(r.out.rfind("TASK_ID  STATUS       NAME\n", 0), 0u) << r.out;
  r = run({"ci", "logs", "--run", "700"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "no tasks found for run 700\n");
}

TEST_F(CILogsTest, TaskScanStopRules) {
  // `pages` is the number of task list requests expected, and `found` holds the IDs of the tasks
  // whose logs are asked for, in order. No log is put in the pod, so each fetch fails; the kubectl
  // calls are recorded all the same and the command still ends with 0.
  struct Case {
    std::string name;
    std::vector<Json> tasks;
    int64_t wanted;
    size_t pages;
    std::vector<int64_t> found;
  };
  // IDs count down from `firstID`, newest first: fill(1000, 50, 900) makes tasks 1000 to 951,
  // exactly one page, so the next part begins a new page.
  auto fill = [](int64_t firstID, int64_t count, int64_t runNumber) {
    std::vector<Json> out;
    for (int64_t i = 0; i < count; ++i) out.push_back(task(firstID - i, runNumber));
    return out;
  };
  auto join = [](std::vector<std::vector<Json>> parts) {
    std::vector<Json> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // The scan stops once a page ends in a run more than 100 below the wanted one. For run 862 a
  // page ending in 761 is the last one read, while a page ending in 762 is not. In the last case
  // 600 tasks would fill twelve pages, and the scan gives up after the tenth.
  std::vector<Case> cases = {
      // A short page ends the scan.
      {"short page", join({fill(100, 49, 863)}), 862, 1, {}},
      // Full pages go on; the page ending in run 761 (862 - 101) stops it.
      {"far past the run", join({fill(1000, 50, 900), fill(950, 1, 862), fill(949, 49, 761), fill(900, 50, 700)}),
       862, 2, {950}},
      // Run 762 is not yet far enough: the next page is read.
      {"not yet far", join({fill(1000, 50, 762), fill(950, 50, 762), fill(900, 10, 762)}), 862, 3, {}},
      // An empty page ends it.
      {"empty page", join({fill(1000, 50, 863)}), 862, 2, {}},
      // Ten pages at most.
      {"ten pages", fill(5000, 600, 863), 862, 10, {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Requests and kubectl calls are counted per case, so both records have to be emptied before
    // the command runs.
    forge.clear();
    std::filesystem::remove(kubectlLog);
    serveTasks(c.tasks);
    RunResult r = run({"ci", "logs", "--run", std::to_string(c.wanted), "--logs"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    auto calls = kubectlCalls();
    ASSERT_EQ(calls.size(), c.found.size());
    for (size_t i = 0; i < calls.size(); ++i) {
      // The path is the last argument of a call. The slash before the ID keeps 950 from matching a
      // longer ID such as 1950.
      EXPECT_NE(calls[i].back().find("/" + std::to_string(c.found[i]) + ".log.zst"), std::string::npos);
    }
    auto got = forge.requestsTo(kTasksPath);
    ASSERT_EQ(got.size(), c.pages);
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].query, "limit=50&page=" + std::to_string(i + 1));
  }
  // The tasks kept are those of the run, in the order received.
  forge.clear();
  // The first page holds only run 900, so the wanted tasks come from the second. Task 949 of run
  // 861 lies between them and has to be skipped without ending the search.
  serveTasks(join({fill(1000, 50, 900), {task(950, 862, "x"), task(949, 861), task(948, 862, "y")}}));
  std::filesystem::remove(kubectlLog);
  RunResult r = run({"ci", "logs", "--run", "862", "--logs"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto calls = kubectlCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].back(), "/data/gitea/actions_log/ozrick/tovan/b6/950.log.zst");
  EXPECT_EQ(calls[1].back(), "/data/gitea/actions_log/ozrick/tovan/b4/948.log.zst");
}

// Runs of several branches and pull requests, newest first, as the server
// lists them whatever "ref" the request names.
std::vector<Json> mixedRuns() {
  // The tests below depend on these values and their order. Run 9 shows the short name feat/x, but
  // its ref is a tag. Run 7 lasts 0.4 seconds and shows 0s, and its title of 51 characters is cut
  // to 39 and an ellipsis. Run 6 was updated an hour before it was created and shows "-" as its
  // duration.
  return {
      runJson(110, 12, "feat/x", "push", "refs/heads/feat/x", "Second push of feat/x", "running",
          "2024-03-07T10:00:00Z", "2024-03-07T11:02:03Z"),
      runJson(109, 11, "#42", "pull_request", "", "PR run", "success", "2024-03-07T10:00:00Z",
          "2024-03-07T10:01:05Z"),
      runJson(108, 10, "main", "push", "refs/heads/main", "Main push"),
      runJson(107, 9, "feat/x", "push", "refs/tags/feat/x", "A tag named like the branch"),
      runJson(106, 8, "#43", "pull_request", "", "Other PR"),
      runJson(105, 7, "feat/x", "push", "refs/heads/feat/x",
          "A title that is much longer than forty bytes in all", "failure", "2024-03-07T10:00:00Z",
          "2024-03-07T10:00:00.400Z"),
      runJson(104, 6, "#42", "pull_request", "", "Older PR run", "failure", "2024-03-07T10:00:00Z",
          "2024-03-07T09:00:00Z"),
  };
}

TEST_F(CILogsTest, BranchRunsAreFilteredByEachRunsRef) {
  serveRuns(mixedRuns());
  // Without --logs, --task selects nothing and the run list is printed, which the empty kubectl
  // record below confirms.
  RunResult r = run({"ci", "logs", "--branch", "feat/x", "--task", "5"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Runs 11, 8 and 6 have no ref in their payload, run 10 names main and run 9 a tag, so only 12
  // and 7 match refs/heads/feat/x in full.
  EXPECT_EQ(r.out,
            "INDEX  STATUS       DURATION  REF            EVENT      TITLE\n" + std::string(100, '-') + "\n" +
                "12     running      1h02m03s  feat/x         push       Second push of feat/x\n"
                "7      failure      0s        feat/x         push       A title that is much longer than forty \u2026\n"
                "\nUse --run <INDEX> to list tasks, or --run <INDEX> --logs to print logs.\n");
  auto got = forge.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, kRunsPath);
  EXPECT_EQ(got[0].query, "ref=refs%2Fheads%2Ffeat%2Fx&limit=20");
  EXPECT_TRUE(kubectlCalls().empty());
}

TEST_F(CILogsTest, DefaultBranchIsMainAndEmptyListsSayNoRuns) {
  serveRuns(mixedRuns());
  RunResult r = run({"ci", "logs", "--logs"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto got = forge.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].query, "ref=refs%2Fheads%2Fmain&limit=20");
  EXPECT_NE(r.out.find("\n10     success      45s       main           push       Main push\n"), std::string::npos)
      << r.out;

  r = run({"ci", "logs", "--branch", "a b"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "no runs found\n");
  EXPECT_EQ(forge.requests().back().query, "ref=refs%2Fheads%2Fa+b&limit=20");
}

TEST_F(CILogsTest, PullRequestRunsMergeBranchAndLabelledRuns) {
  serveRuns(mixedRuns());
  forge.on("GET", "/api/v1/repos/ozrick/tovan/pulls/42",
           StandInServer::reply(200, R"({"number": 42, "head": {"ref": "feat/x", "sha": "abc"}})"));
  RunResult r = run({"ci", "logs", "--pr", "42"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Branch runs come first and the runs labelled #42 after them, so the rows are not in index
  // order. Run 8 is labelled #43 and left out. "pull_request" has 12 characters in a column of 10;
  // it is not cut and pushes its title to the right.
  EXPECT_EQ(r.out,
            "PR #42 \u2192 branch: feat/x\n\n"
            "INDEX  STATUS       DURATION  REF            EVENT      TITLE\n" + std::string(100, '-') + "\n" +
                "12     running      1h02m03s  feat/x         push       Second push of feat/x\n"
                "7      failure      0s        feat/x         push       A title that is much longer than forty \u2026\n"
                "11     success      1m05s     #42            pull_request PR run\n"
                "6      failure      -         #42            pull_request Older PR run\n"
                "\nUse --run <INDEX> to list tasks, or --run <INDEX> --logs to print logs.\n");
  auto got = forge.requests();
  // The branch in the second request comes from the head ref in the first answer. The third names
  // no ref, because its runs are chosen by their label.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].path, "/api/v1/repos/ozrick/tovan/pulls/42");
  EXPECT_EQ(got[1].query, "ref=refs%2Fheads%2Ffeat%2Fx&limit=20");
  EXPECT_EQ(got[2].query, "limit=50");

  // With --branch the pull request is not looked up; a run that is both a
  // branch run and labelled with the pull request is listed once.
  forge.clear();
  serveRuns({runJson(300, 30, "#42", "pull_request", ""), runJson(301, 31, "other", "push", "refs/heads/other"),
             runJson(300, 30, "#42", "pull_request", "")});
  r = run({"ci", "logs", "--pr", "42", "--branch", "other"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  got = forge.requests();
  ASSERT_EQ(got.size(), 2u);
  // The two searches agree as long as the row does not appear twice. Run 300 is served twice and
  // has no ref, so both copies come in through the label #42.
  EXPECT_EQ(r.out.find("\n30 "), r.out.rfind("\n30 ")) << r.out;
  EXPECT_NE(r.out.find("PR #42 \u2192 branch: other\n"), std::string::npos);
}

TEST_F(CILogsTest, RequestFailures) {
  // The pull-request lookup runs before --run is looked at.
  forge.on("GET", "/api/v1/repos/ozrick/tovan/pulls/42", StandInServer::reply(404, "{\"message\":\"not found\"}\n"));
  RunResult r = run({"ci", "logs", "--pr", "42", "--run", "862"});
  expectFailure(r, "fetching PR: HTTP 404: {\"message\":\"not found\"}\n");  // the body as sent
  EXPECT_TRUE(forge.requestsTo(kTasksPath).empty());

  // A server refusal keeps its body exactly as sent, white space included.
  forge.on("GET", kRunsPath, StandInServer::reply(404, "  not found\n", "text/plain"));
  r = run({"ci", "logs"});
  EXPECT_EQ(r.exitCode, 1);
  // Three spaces follow the colon, one from the message and two from the body. Of the two
  // newlines, the body brings one and the report adds the other.
  EXPECT_NE(r.err.find("Error: fetching runs: HTTP 404:   not found\n\n"), std::string::npos) << r.err;

  // The run list still answers 404 here, yet the error is about the tasks: a failed run lookup
  // only costs the heading, while a failed task list ends the command.
  forge.on("GET", kTasksPath, StandInServer::reply(502, "bad gateway"));
  expectFailure(run({"ci", "logs", "--run", "3"}), "fetching tasks: HTTP 502: bad gateway");

  // A success answer that is not the expected JSON.
  forge.on("GET", kRunsPath, StandInServer::reply(200, ""));
  expectFailure(run({"ci", "logs"}), "fetching runs: EOF");
  forge.on("GET", kRunsPath, StandInServer::reply(200, R"({"workflow_runs": [{"id": "x"}]})"));
  r = run({"ci", "logs"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(lastErrorLine(r).rfind("fetching runs: json: cannot unmarshal string", 0), 0u) << r.err;
}

TEST_F(CILogsTest, TokenComesFirst) {
  env["FORGEJO_TOKEN"] = std::nullopt;
  putLog(kDefaultLog, "text\n");
  // This form needs no API request and its log is in the pod, so the missing token alone stops it.
  expectFailure(run({"ci", "logs", "--task", "1326", "--logs"}), "no token found; set FORGEJO_TOKEN or configure tea");
  EXPECT_TRUE(kubectlCalls().empty());
  EXPECT_TRUE(forge.requests().empty());
}

}  // namespace
}  // namespace tovan::testing
