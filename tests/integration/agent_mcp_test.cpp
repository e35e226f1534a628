// `tovan agent mcp` driven by the official MCP TypeScript SDK client
// (tests/mcp-client/drive.mjs) over stdio, inside a slot worktree: the
// handshake, every tool listed with schemas that a strict Ajv compiles, a
// call of every tool against the stand-ins (Forgejo over TLS, Sourcebot,
// Matrix, a dispatcher, a real wakeup listener) compared field by field with
// what they served, a tool error, an unknown tool and bad arguments; once
// with the SDK's default client and once with strict capabilities and a
// strict result validator.
#include <fstream>
#include <sstream>
#include <set>

#include <nlohmann/json.hpp>

#include "forgejo_fixture.h"
#include "support/matrix_homeserver.h"
#include "support/sourcebot_stand_in.h"
#include "support/stand_in_relay.h"

#ifndef TOVAN_MCP_CLIENT_DIR
#error "TOVAN_MCP_CLIENT_DIR must name tests/mcp-client"
#endif

namespace tovan::testing {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Stored as this slot's entry in credentials.json by the fixture's constructor. The first test
// expects it in the Authorization header of each recorded Forgejo request, and drive() expects it
// to be absent from standard error, so the value has to be a string that nothing else would print.
constexpr const char* kSlotToken = "slot-one-forgejo-token";
constexpr const char* kMatrixToken = "syt_slot_one";
constexpr const char* kSourcebotKey = "sb-key-mcp";
constexpr const char* kRoom = "!room:example.org";

// The body holds angle brackets, so comparing it with the tool's answer also shows whether
// escaping on the way changed the text.
const json kIssue = json::parse(R"({"number": 5, "title": "Flaky test", "state": "open", "body": "It fails <sometimes>",
  "user": {"login": "alice"}, "created_at": "2024-03-07T10:00:00Z", "html_url": "https://forge.example/owner/name/issues/5"})");
const json kComments = json::parse(R"([{"id": 11, "body": "/claude fix it", "user": {"login": "alice"},
  "created_at": "2024-03-07T10:01:00Z"}])");
// The first entry is also served alone as /pulls/8, so pr_list and pr_view are checked against the
// same object. Its head ref "fix" is the branch that the ci_logs and workflow_dispatch calls name.
const json kPulls = json::parse(R"([
  {"number": 8, "title": "Fix flaky test", "state": "open", "body": "b", "html_url": "https://forge.example/owner/name/pulls/8",
   "user": {"login": "tovan-slot-1"}, "head": {"ref": "fix"}, "base": {"ref": "main"}},
  {"number": 3, "title": "Older", "state": "open", "body": "", "html_url": "https://forge.example/owner/name/pulls/3",
   "user": {"login": "bob"}, "head": {"ref": "old"}, "base": {"ref": "main"}}])");
// prettyref is "fix" to match the branch that ci_logs asks for; a run of another branch could be
// filtered out and leave the runs list empty. event_payload is a string that itself holds JSON,
// not a nested object.
const json kRun = json::parse(R"({"id": 41, "index_in_repo": 17, "prettyref": "fix", "event": "push", "title": "t",
  "status": "failure", "created": "2024-03-07T10:00:00Z", "updated": "2024-03-07T10:00:45Z", "event_payload": "{\"ref\":\"refs/heads/fix\"}", "html_url": "u"})");

class AgentMcpTest : public ForgejoCommandTest {
 protected:
  // The worktree's directory name and the key in credentials.json are both "tovan-slot-1", and the
  // two must stay equal for the commands to find the slot's tokens. A fresh clone has the local
  // checkout as its origin, so the remote is pointed at owner/name, the repository whose paths
  // serveForgejo() answers.
  AgentMcpTest() : sourcebot(kSourcebotKey), hs("@claude-slot-1:example.org", kMatrixToken) {
    worktree = home.file("tovan-slot-1");
    git({"clone", "-q", checkout, worktree});
    git({"-C", worktree, "remote", "set-url", "origin", "https://forge.example/owner/name.git"});
    writeFile(home.file("credentials.json"),
              json{{"tovan-slot-1", {{"forgejo_token", kSlotToken}, {"forgejo_username", "tovan-slot-1"},
                                     {"matrix_token", kMatrixToken}, {"matrix_mxid", "@claude-slot-1:example.org"}}}}
                  .dump());
    env["SOURCEBOT_TOKEN"] = kSourcebotKey;
    // Keeps times that a command prints independent of the zone of the machine running the tests.
    env["TZ"] = "UTC";
  }

  // The base class sets up first, then the answers are registered. The Sourcebot data and the
  // joined room are in place before their servers start, and the message from ann is there before
  // any tool reads the room.
  void SetUp() override {
    ForgejoCommandTest::SetUp();
    serveForgejo();
    sourcebot.setRepos(json::array({json{{"repoId", 1}, {"repoName", "acme/widgets"}, {"repoDisplayName", "widgets"},
                                         {"codeHostType", "gitea"}, {"webUrl", "https://forge.example/acme/widgets"},
                                         {"indexedAt", "2024-03-07T10:00:00Z"}}}));
    sourcebot.setSearchAnswer(json::parse(R"({"files": [{"fileName": {"text": "src/parse.go"}, "repository": "acme/widgets",
      "language": "Go", "webUrl": "w", "branches": ["main"], "chunks": [{"content": "func parseConfig() {}\n",
      "matchRanges": [{"start": {"lineNumber": 4}, "end": {"lineNumber": 4}}], "contentStart": {"lineNumber": 4}}]}],
      "isSearchExhaustive": true, "stats": {"actualMatchCount": 1, "totalMatchCount": 1, "fileCount": 1, "duration": 5}})"));
    sourcebot.start();
    hs.addJoinedRoom(kRoom);
    hs.start();
    hs.postText(kRoom, "@ann:example.org", "hello from ann");
    dispatcher.on("POST", "/slot/free", StandInServer::reply(200, "{}"));
    dispatcher.on("POST", "/slot/opened-pr", StandInServer::reply(200, "{}"));
    dispatcher.start();
    relay.start();
  }

  // Called from SetUp and again after forge.clear(), since clearing means the answers must be
  // registered anew. Paths left out matter too: nothing answers /pulls/404, and the resulting 404
  // is what the refused pr_view call expects.
  void serveForgejo() {
    const std::string repo = "/api/v1/repos/owner/name";
    forge.on("GET", repo + "/issues/5", StandInServer::reply(200, kIssue.dump()));
    forge.on("GET", repo + "/issues/5/comments", StandInServer::reply(200, kComments.dump()));
    forge.on("POST", repo + "/issues/5/comments", StandInServer::reply(201, R"({"id": 4242, "body": "x"})"));
    forge.on("POST", repo + "/pulls",
             StandInServer::reply(201, R"({"number": 9, "title": "New PR", "html_url": "https://forge.example/owner/name/pulls/9"})"));
    // A handler instead of reply(), because this answer also carries headers. X-Total-Count is 2,
    // the number of entries in kPulls, and has to change with it.
    forge.on("GET", repo + "/pulls", [](const RecordedRequest&) {
      return StandInResponse{200, {{"Content-Type", "application/json"}, {"X-Total-Count", "2"}}, kPulls.dump()};
    });
    forge.on("GET", repo + "/pulls/8", StandInServer::reply(200, kPulls[0].dump()));
    forge.on("POST", repo + "/pulls/8/merge", StandInServer::reply(200, ""));
    // The braces around kRun make a one-element array, which is why ci_logs is later expected to
    // return exactly one run.
    forge.on("GET", repo + "/actions/runs", StandInServer::reply(200, json{{"workflow_runs", {kRun}}, {"total_count", 1}}.dump()));
    forge.on("GET", repo + "/contents/.forgejo/workflows",
             StandInServer::reply(200, R"([{"name": "ci.yml", "path": ".forgejo/workflows/ci.yml", "type": "file"}])"));
    forge.on("POST", repo + "/actions/workflows/ci.yml/dispatches", StandInServer::reply(204, ""));
  }

  // The real listener of the slot, on a free port, writing to wakeupFile.
  std::unique_ptr<BackgroundProcess> startListener() {
    // Kept in the member, not a local, so that notify() and drive() reach this listener through
    // listenerURL().
    listenerPort = unusedPort();
    RunOptions o;
    o.env = env;
    o.cwd = worktree;
    o.env["PWD"] = worktree;
    // The --url address need not answer: the tests here post straight to the listener and never
    // have the relay deliver anything. The log file is the same wakeupFile that drive() passes to
    // the MCP server, which is how the server sees what the listener writes.
    auto process = startTovan({"agent", "wakeup", "--all", "--relay", relay.baseURL(), "--port",
                               std::to_string(listenerPort), "--url", "http://127.0.0.1:1/wakeup", "--log-file",
                               wakeupFile, "--allow-any-commenter"},
                              o);
    // EXPECT and not ASSERT, because gtest's fatal assertions compile only in functions returning
    // void. After a failure the process is still returned, so the caller must not take its
    // presence as proof that it is serving.
    EXPECT_TRUE(process->waitForOutput("wakeup listener ready on :", 20s)) << process->err();
    return process;
  }

  std::string listenerURL() const { return "http://127.0.0.1:" + std::to_string(listenerPort); }

  // A failed ASSERT leaves only this function; the calling test is marked as failed but runs on.
  void notify(const json& body) {
    HttpClient client(10s);
    HttpRequest request;
    request.method = "POST";
    request.url = listenerURL() + "/wakeup";
    request.body = body.dump();
    auto r = client.send(request);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->status, 200);
  }

  // Runs the SDK client with the plan; returns its report.
  json drive(bool strict, const json& calls) {
    // An entry of env without a value means the variable is to be unset, so it is left out of the
    // child's environment. PATH and PWD are written after the copy and so replace entries of the
    // same name.
    json childEnv = json::object();
    for (const auto& [k, v] : env) {
      if (v) childEnv[k] = *v;
    }
    childEnv["PATH"] = std::getenv("PATH");
    childEnv["PWD"] = worktree;
    json plan = {{"command", tovanBinary()},
                 {"args", {"agent", "mcp", "--listener-url", listenerURL(), "--wakeup-file", wakeupFile}},
                 {"env", childEnv},
                 {"cwd", worktree},
                 {"strict", strict},
                 {"calls", calls}};
    // The strict and default runs share one home directory. With separate names, a strict run that
    // wrote no report cannot be mistaken for a success by reading the report of the default run
    // before it.
    const std::string planPath = home.file(strict ? "plan-strict.json" : "plan.json");
    const std::string reportPath = home.file(strict ? "report-strict.json" : "report.json");
    writeFile(planPath, plan.dump());
    // The command, environment and working directory in the plan are for the MCP server that the
    // client launches, not for node itself.
    BackgroundProcess node({"node", std::string(TOVAN_MCP_CLIENT_DIR) + "/drive.mjs", planPath, reportPath});
    RunResult r = node.wait(90s);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    std::ifstream in(reportPath);
    // Without this branch, parsing the unopened stream would throw. The empty object instead fails
    // the caller's check for "calls", which ends the test with the message given here.
    if (!in) {
      ADD_FAILURE() << "no report from the SDK client (run scripts/install-deps.sh test): " << r.err;
      return json::object();
    }
    json report = json::parse(in);
    EXPECT_FALSE(report.contains("fatal")) << report.value("fatal", "");
    EXPECT_EQ(r.err.find(kSlotToken), std::string::npos);
    EXPECT_EQ(r.err.find(kMatrixToken), std::string::npos);
    return report;
  }

  std::string worktree;
  // Shared by the listener, which appends notifications to it, and the MCP server, which follows
  // it for wakeup_wait. The initializer may use home because base class members are constructed
  // first.
  std::string wakeupFile = home.file("wakeup-tovan-slot-1.log");
  int listenerPort = 0;
  SourcebotStandIn sourcebot;
  StandInHomeserver hs;
  StandInServer dispatcher;
  StandInRelay relay;
};

// Builds one entry of the plan's list of calls. The plan can also hold entries with "post" in
// place of "name", as the wakeup_wait test shows.
json call(const std::string& name, json arguments) { return {{"name", name}, {"arguments", std::move(arguments)}}; }

// Every tool once, in an order where each answer is known.
json everyToolCall(const std::string& forge, const std::string& sourcebot, const std::string& matrix,
                   const std::string& dispatcher) {
  // The test reads the answers by position: 0 to 15 must succeed, 16 is the refused request, 17
  // the unknown tool, and 18 to 20 the bad arguments. Adding or moving a call means changing those
  // indexes and the expected total of 21. The first sixteen names must also stay distinct, since
  // their results are stored by name.
  return json::array({
      call("slot_info", json::object()),
      call("issue_view", {{"issue", 5}, {"comments", true}, {"host", forge}}),
      call("comment", {{"issue", 5}, {"body", "On it <soon> & well"}, {"host", forge}}),
      call("pr_create", {{"title", "New PR"}, {"body", "Fixes #5"}, {"head", "fix"}, {"host", forge}}),
      call("pr_list", {{"state", "open"}, {"limit", 30}, {"host", forge}}),
      call("pr_view", {{"number", 8}, {"host", forge}}),
      call("pr_merge", {{"number", 8}, {"style", "rebase"}, {"host", forge}}),
      call("ci_logs", {{"branch", "fix"}, {"repo", "owner/name"}, {"host", forge}}),
      call("workflow_list", {{"repo", "owner/name"}, {"host", forge}}),
      call("workflow_dispatch", {{"workflow_file", "ci.yml"}, {"ref", "fix"}, {"repo", "owner/name"}, {"host", forge}}),
      call("codesearch_repos", {{"host", sourcebot}}),
      call("codesearch_search", {{"query", "-parseConfig"}, {"files", 3}, {"repo", {"acme/widgets"}}, {"host", sourcebot}}),
      call("matrix_send", {{"room_id", kRoom}, {"body", "hi"}, {"homeserver", matrix}}),
      call("matrix_read", {{"room_id", kRoom}, {"limit", 5}, {"homeserver", matrix}}),
      call("agent_opened_pr", {{"pr", 9}, {"dispatcher_url", dispatcher}}),
      call("agent_done", {{"dispatcher_url", dispatcher}}),
      // Failures: a refused request, an unknown tool, bad arguments.
      call("pr_view", {{"number", 404}, {"host", forge}}),
      call("no_such_tool", json::object()),
      call("pr_list", {{"limit", "many"}, {"host", forge}}),
      call("comment", {{"issue", 5}, {"host", forge}}),
      call("comment", {{"issue", 5}, {"body", "x"}, {"colour", "red"}, {"host", forge}}),
  });
}

// Seventeen names: the sixteen tools called successfully by everyToolCall, and wakeup_wait, which
// needs a listener. A new tool has to be added here, because the comparison fails on an extra name
// as well as on a missing one.
const std::set<std::string> kToolNames = {
    "slot_info",   "issue_view",     "comment",           "pr_create",        "pr_list",     "pr_view",
    "pr_merge",    "ci_logs",        "workflow_list",     "workflow_dispatch", "codesearch_repos",
    "codesearch_search", "matrix_send", "matrix_read",    "agent_done",       "agent_opened_pr", "wakeup_wait"};

TEST_F(AgentMcpTest, TheSdkClientCallsEveryToolAgainstTheStandIns) {
  for (bool strict : {false, true}) {
    SCOPED_TRACE(strict ? "strict client" : "default client");
    // Starts the pass with no recorded requests. Otherwise the strict pass would count the merge
    // and the opened-pr report of the default pass too, finding 2 where 1 is expected.
    forge.clear();
    serveForgejo();
    dispatcher.clear();
    dispatcher.on("POST", "/slot/free", StandInServer::reply(200, "{}"));
    dispatcher.on("POST", "/slot/opened-pr", StandInServer::reply(200, "{}"));
    listenerPort = unusedPort();  // no listener here: wakeup_wait has its own test
    // Forgejo and Sourcebot are passed as host and port, Matrix and the dispatcher as full URLs,
    // matching the "host", "homeserver" and "dispatcher_url" arguments they end up in.
    json report = drive(strict, everyToolCall(forge.hostPort(), sourcebot.hostPort(), hs.baseURL(), dispatcher.baseURL()));
    ASSERT_TRUE(report.contains("calls"));

    EXPECT_EQ(report["protocolVersion"], "2025-11-25");
    EXPECT_EQ(report["serverVersion"]["name"], "tovan");
    std::set<std::string> listed;
    for (const auto& tool : report["tools"]) {
      listed.insert(tool["name"].get<std::string>());
      EXPECT_FALSE(tool.value("description", "").empty()) << tool["name"];
      // This is the rule that makes the last call, with its extra "colour" argument, an error.
      EXPECT_EQ(tool["inputSchema"]["additionalProperties"], false) << tool["name"];
      EXPECT_EQ(tool["outputSchema"]["type"], "object") << tool["name"];
      // A repository argument says what TOVAN_REPO is to it, as the command's --repo does.
      const json& properties = tool["inputSchema"]["properties"];
      if (properties.contains("repo")) {
        EXPECT_NE(properties["repo"].value("description", "").find("$TOVAN_REPO"), std::string::npos) << tool["name"];
      }
    }
    EXPECT_EQ(listed, kToolNames);
    EXPECT_EQ(report["schemaErrors"], json::array());

    std::map<std::string, json> results;
    std::vector<json> calls = report["calls"];
    // Fatal, because the code below indexes up to calls[20].
    ASSERT_EQ(calls.size(), 21u);
    for (size_t i = 0; i < 16; ++i) {
      SCOPED_TRACE(calls[i]["name"].get<std::string>());
      ASSERT_TRUE(calls[i].contains("result")) << calls[i].dump();
      // isError may be absent from a successful result, so a missing value counts as false.
      EXPECT_EQ(calls[i]["result"].value("isError", false), false) << calls[i].dump();
      results[calls[i]["name"]] = calls[i]["result"];
    }
    // Looking up a name that was not stored inserts a null. structured() then yields null and the
    // comparison fails, while text() throws when it converts the null to a string.
    auto structured = [&](const std::string& name) { return results[name]["structuredContent"]; };
    auto text = [&](const std::string& name) { return results[name]["content"][0]["text"].get<std::string>(); };

    // The port is the slot's own and not the one in --listener-url. The extra parentheses keep the
    // preprocessor from splitting the braced value at its commas.
    EXPECT_EQ(structured("slot_info"), (json{{"slot", "tovan-slot-1"}, {"port", 19999}}));
    json issue = structured("issue_view");
    for (const char* k : {"number", "title", "state", "body", "user", "created_at", "html_url"}) EXPECT_EQ(issue[k], kIssue[k]) << k;
    // The tool joins two Forgejo answers: the issue comes from /issues/5 and this list from
    // /issues/5/comments.
    EXPECT_EQ(issue["comments"][0]["body"], kComments[0]["body"]);
    EXPECT_EQ(json::parse(text("issue_view")), issue);  // the same as text
    EXPECT_EQ(structured("comment")["output"], "4242\n");
    EXPECT_EQ(structured("pr_create")["output"], "#9 New PR\nhttps://forge.example/owner/name/pulls/9\n");
    ASSERT_EQ(structured("pr_list")["pull_requests"].size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      for (const char* k : {"number", "title", "state", "body", "html_url", "user", "head", "base"}) {
        EXPECT_EQ(structured("pr_list")["pull_requests"][i][k], kPulls[i][k]) << k;
      }
    }
    EXPECT_EQ(structured("pr_view")["number"], 8);
    EXPECT_EQ(structured("pr_view")["head"], kPulls[0]["head"]);
    EXPECT_EQ(structured("pr_merge")["output"], "PR #8 merged.\n");
    ASSERT_EQ(structured("ci_logs")["runs"].size(), 1u);
    for (const char* k : {"id", "index_in_repo", "prettyref", "title", "status", "event"}) {
      EXPECT_EQ(structured("ci_logs")["runs"][0][k], kRun[k]) << k;
    }
    EXPECT_NE(text("workflow_list").find(".forgejo/workflows/ci.yml"), std::string::npos);
    EXPECT_EQ(structured("workflow_dispatch")["output"], "Dispatched ci.yml on ref \"fix\"\n");
    EXPECT_EQ(structured("codesearch_repos")["repos"][0]["repoName"], "acme/widgets");
    EXPECT_EQ(structured("codesearch_search")["files"][0]["fileName"]["text"], "src/parse.go");
    EXPECT_EQ(structured("codesearch_search")["isSearchExhaustive"], true);
    // rfind with position 0 can match only at the start, so this is a prefix test. The rest of the
    // event id is left open.
    EXPECT_EQ(structured("matrix_send")["output"].get<std::string>().rfind("$event", 0), 0u);
    // A substring is enough, as matrix_send has run before. The homeserver is not cleared between
    // passes, so by the second read the room may hold ann's message and two sent ones, still
    // within the limit of 5.
    EXPECT_NE(text("matrix_read").find("@ann:example.org: hello from ann"), std::string::npos) << text("matrix_read");
    EXPECT_EQ(structured("agent_opened_pr")["output"], "slot tovan-slot-1 recorded opened PR #9\n");
    EXPECT_EQ(structured("agent_done")["output"], "slot tovan-slot-1 marked free\n");

    // What the stand-ins received: every Forgejo request under the slot's
    // own token (FORGEJO_TOKEN is set too), the bodies as the commands send them.
    for (const auto& request : forge.requests()) {
      EXPECT_EQ(request.header("Authorization"), std::string("token ") + kSlotToken) << request.path;
    }
    auto posted = forge.requestsTo("/api/v1/repos/owner/name/issues/5/comments");
    ASSERT_FALSE(posted.empty());
    // issue_view's GET and comment's POST share this path, so the last request is the one to look
    // at. Calls 19 and 20 must be refused before anything is sent: had call 20 gone through, the
    // last body here would be "x".
    EXPECT_EQ(json::parse(posted.back().body)["body"], "On it <soon> & well");
    auto merged = forge.requestsTo("/api/v1/repos/owner/name/pulls/8/merge");
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_EQ(json::parse(merged[0].body)["Do"], "rebase");
    auto listedPulls = forge.requestsTo("/api/v1/repos/owner/name/pulls");
    ASSERT_FALSE(listedPulls.empty());
    // pr_create posts to the same path earlier in the plan, so the last request belongs to
    // pr_list. The call with limit "many" comes later still and must not have reached the server.
    EXPECT_EQ(listedPulls.back().query, "state=open&limit=30");
    // Searches from the default pass are still recorded during the strict one, so the test checks
    // the latest search and not the count.
    ASSERT_FALSE(sourcebot.acceptedSearches().empty());
    // A query that begins with "-" is the query, never a flag.
    EXPECT_NE(sourcebot.acceptedSearches().back()["query"].get<std::string>().find("-parseConfig"), std::string::npos);
    auto opened = dispatcher.requestsTo("/slot/opened-pr");
    ASSERT_EQ(opened.size(), 1u);
    // Compared as raw text, so key order and spacing are fixed along with the values.
    EXPECT_EQ(opened[0].body, R"({"pr":9,"slot":"tovan-slot-1"})");

    // A refused request is a tool error with the command's message.
    EXPECT_EQ(calls[16]["result"]["isError"], true);
    EXPECT_EQ(calls[16]["result"]["content"][0]["text"], "Forgejo returned HTTP 404: 404 page not found");
    // An unknown tool is the protocol's invalid-params error.
    EXPECT_EQ(calls[17]["error"]["code"], -32602);
    EXPECT_NE(calls[17]["error"]["message"].get<std::string>().find("Unknown tool: no_such_tool"), std::string::npos);
    // Arguments outside the schema: a tool error under 2025-11-25, naming the fault.
    for (size_t i = 18; i < 21; ++i) EXPECT_EQ(calls[i]["result"]["isError"], true) << calls[i].dump();
    // dump() escapes the quotes inside the message, so the text searched for has a backslash
    // before each quote. The message itself reads "limit" must be an integer, with plain quotes.
    EXPECT_NE(calls[18].dump().find("\\\"limit\\\" must be an integer"), std::string::npos) << calls[18].dump();
    EXPECT_NE(calls[19].dump().find("missing required property \\\"body\\\""), std::string::npos) << calls[19].dump();
    EXPECT_NE(calls[20].dump().find("unknown property \\\"colour\\\""), std::string::npos) << calls[20].dump();
  }
}

// Follows notifications along both routes: two are posted before the client starts and come from
// the listener's buffer, and a third is posted between two calls and comes from the file. The
// remaining calls check that nothing is handed over twice and that an excessive timeout is
// refused.
TEST_F(AgentMcpTest, WakeupWaitHandsOverPendingThenFollowsTheFile) {
  auto listener = startListener();
  // Buffered while nobody asked: what the first call returns.
  notify({{"event", "dispatch"}, {"repo", "owner/name"}, {"issue", 5}, {"intent", "fix it"}});
  notify({{"event", "action_run"}, {"repo", "owner/name"}, {"branch", "fix"}, {"status", "failure"}});
  const std::string later = listenerURL() + "/wakeup";
  json calls = json::array({
      call("wakeup_wait", {{"timeout_seconds", 5}}),
      {{"post", later}, {"body", json{{"event", "stop"}, {"repo", "owner/name"}, {"issue", 5}}.dump()}},
      call("wakeup_wait", {{"timeout_seconds", 20}}),
      call("wakeup_wait", {{"timeout_seconds", 0}}),
      call("wakeup_wait", {{"timeout_seconds", 601}}),
  });
  json report = drive(true, calls);
  // Stopped before the assertions, so a fatal failure below does not skip the stop.
  listener->stop(SIGTERM);
  ASSERT_TRUE(report.contains("calls"));
  std::vector<json> got = report["calls"];
  // The plan has five entries, but the post yields no answer of its own. Index 1 is therefore the
  // wakeup_wait after the post, and index 3 the one asking for 601 seconds.
  ASSERT_EQ(got.size(), 4u) << report.dump();
  auto notifications = [&](size_t i) { return got[i]["result"]["structuredContent"]["notifications"]; };
  ASSERT_EQ(notifications(0).size(), 2u) << got[0].dump();
  EXPECT_EQ(notifications(0)[0]["event"], "dispatch");
  EXPECT_EQ(notifications(0)[0]["intent"], "fix it");
  EXPECT_EQ(notifications(0)[1]["event"], "action_run");
  // After the drain the listener buffers nothing: the file brings the next one, once.
  ASSERT_EQ(notifications(1).size(), 1u) << got[1].dump();
  EXPECT_EQ(notifications(1)[0], (json{{"event", "stop"}, {"repo", "owner/name"}, {"issue", 5}}));
  // With a timeout of 0 and nothing new, the answer is an empty list and not an error. It also
  // shows that the stop notification was not delivered again.
  EXPECT_EQ(notifications(2), json::array());
  EXPECT_EQ(got[3]["result"]["isError"], true);
}

}  // namespace
}  // namespace tovan::testing

namespace tovan::testing {
namespace {

// What the commands print (slot-info through C stdio, agent done through
// iostreams, the Forgejo commands through their console) stays out of the
// protocol stream: every line on standard output is a JSON-RPC message.
TEST_F(AgentMcpTest, StandardOutputCarriesProtocolMessagesOnly) {
  // Four requests with ids 1 to 4, one per line, sent without an initialize handshake. The
  // slot_info request leaves out "arguments" entirely, and the last one asks for a pull request
  // that does not exist, so a failing command is covered too.
  std::string input;
  int id = 0;
  for (const json& params : {json{{"name", "slot_info"}},
                             json{{"name", "agent_done"}, {"arguments", {{"dispatcher_url", dispatcher.baseURL()}}}},
                             json{{"name", "pr_list"}, {"arguments", {{"host", forge.hostPort()}}}},
                             json{{"name", "pr_view"}, {"arguments", {{"number", 404}, {"host", forge.hostPort()}}}}}) {
    input += json{{"jsonrpc", "2.0"}, {"id", ++id}, {"method", "tools/call"}, {"params", params}}.dump() + "\n";
  }
  // No call in this input uses the listener, so its URL can name a port where none was started.
  // The server is expected to exit with 0 once its input ends.
  RunResult r = runRaw({"agent", "mcp", "--listener-url", "http://127.0.0.1:1"}, input, worktree);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  std::vector<json> answers;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    // With exceptions turned off, a bad line gives a discarded value instead of throwing, so the
    // failure message can show the line. An empty line fails as well, since it is not valid JSON.
    auto message = json::parse(line, nullptr, false);
    ASSERT_FALSE(message.is_discarded()) << "not a protocol message: " << line;
    EXPECT_EQ(message["jsonrpc"], "2.0") << line;
    answers.push_back(message);
  }
  // The checks below go by position, so they also need the answers to come in the order of the
  // requests.
  ASSERT_EQ(answers.size(), 4u) << r.out;
  // The text content is what the command prints, while the structured form of the same answer,
  // checked in the first test, has slot and port as fields.
  EXPECT_EQ(answers[0]["result"]["content"][0]["text"], "slot=tovan-slot-1\nport=19999\n");
  EXPECT_EQ(answers[1]["result"]["structuredContent"]["output"], "slot tovan-slot-1 marked free\n");
  EXPECT_EQ(answers[2]["result"]["structuredContent"]["pull_requests"].size(), 2u);
  EXPECT_EQ(answers[3]["result"]["isError"], true);
  EXPECT_EQ(r.out.find(kSlotToken), std::string::npos);
  // The failing command's usage report goes nowhere near standard output.
  EXPECT_EQ(r.out.find("Usage:"), std::string::npos);
}

}  // namespace
}  // namespace tovan::testing
