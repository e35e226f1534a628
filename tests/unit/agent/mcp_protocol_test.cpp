// The MCP server's JSON-RPC side, one line in and one answer out: version
// negotiation, the protocol's error codes, notifications, and how a tool call
// becomes its command line and result (with a recording command runner);
// and, over pipes, pings and cancellation while a call waits.
#include "agent/mcp_protocol.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <thread>

#include <nlohmann/json.hpp>

#include "agent/mcp_tools.h"
#include "agent/mcp_wakeup_wait.h"
#include "support/stand_in_server.h"

namespace tovan::agent {
namespace {

using nlohmann::json;

// Exercises an McpServer from the client's side: the fixture's tests pass single JSON-RPC lines to
// handleLine() through ask(), and the last test runs serve() on a thread of its own over two
// pipes. In the fixture no command is started: the runner records each argument list in `ran`,
// fails for `pr view` and prints fixed output for `pr list` and `comment`. The server remembers
// the version agreed in initialize(), so tests whose outcome depends on it must call that before
// callTool().
class McpProtocolTest : public ::testing::Test {
 protected:
  // The waiter's address is not meant to be contacted: the fixture's one wakeup_wait call has
  // arguments that must be refused first.
  McpProtocolTest()
      : waiter("http://127.0.0.1:1", ""),
        tools([this](const std::vector<std::string>& args) -> Error {
          ran.push_back(args);
          if (args[0] == "pr" && args[1] == "view") return Error::make("Forgejo returned HTTP 404: not found");
          // Printed to stdout rather than returned, because a tool's result is built from what its
          // command prints.
          if (args[0] == "pr" && args[1] == "list") std::printf("[{\"number\":3}]\n");
          if (args[0] == "comment") std::printf("77\n");
          return {};
        },
              waiter),
        server(tools, "tovan test") {}

  // The answer to one line, parsed; null when there is none.
  json ask(const std::string& line) {
    auto answer = server.handleLine(line);
    return answer ? json::parse(*answer) : json();
  }

  json initialize(const std::string& version) {
    return ask(json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"},
                    {"params", {{"protocolVersion", version}, {"capabilities", json::object()},
                                {"clientInfo", {{"name", "t"}, {"version", "1"}}}}}}
                   .dump());
  }

  json callTool(const json& params, int id = 7) {
    return ask(json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", params}}.dump());
  }

  // Members are constructed in this order. `tools` takes `waiter` and `server` takes `tools`, so
  // each has to be declared after the one it is given.
  std::vector<std::vector<std::string>> ran;
  WakeupWaiter waiter;
  Toolbox tools;
  McpServer server;
};

TEST_F(McpProtocolTest, TheVersionIsTheClientsWhenSpokenElseTheNewest) {
  // Each pair is the version asked for and the one expected back. Both an older unknown version
  // (2024-11-05) and a future one (2099-01-01) fall back to 2025-11-25.
  const std::pair<std::string, std::string> cases[] = {
      {"2025-06-18", "2025-06-18"}, {"2025-11-25", "2025-11-25"}, {"2024-11-05", "2025-11-25"}, {"2099-01-01", "2025-11-25"}};
  for (const auto& [asked, agreed] : cases) {
    json answer = initialize(asked);
    EXPECT_EQ(answer["id"], 1);
    EXPECT_EQ(answer["result"]["protocolVersion"], agreed) << asked;
    EXPECT_EQ(answer["result"]["capabilities"]["tools"], (json{{"listChanged", false}}));
    EXPECT_EQ(answer["result"]["serverInfo"]["name"], "tovan");
  }
  // Without a protocolVersion there is nothing to negotiate, so the answer is the invalid-params
  // error and not the newest version.
  EXPECT_EQ(ask(R"({"jsonrpc":"2.0","id":"a","method":"initialize","params":{}})")["error"]["code"], -32602);
}

TEST_F(McpProtocolTest, MalformedMessagesGetTheProtocolsErrors) {
  // The expected id is the request's own wherever it can be used. It is null when the line does
  // not parse, when the message is an array, and when the id is of a type JSON-RPC does not allow,
  // such as true.
  const std::pair<std::string, json> cases[] = {
      {"{not json", json{{"code", -32700}, {"id", nullptr}}},
      {"[1,2]", json{{"code", -32600}, {"id", nullptr}}},
      {R"({"jsonrpc":"1.0","id":3,"method":"ping"})", json{{"code", -32600}, {"id", 3}}},
      {R"({"jsonrpc":"2.0","id":4})", json{{"code", -32600}, {"id", 4}}},
      {R"({"jsonrpc":"2.0","id":true,"method":"ping"})", json{{"code", -32600}, {"id", nullptr}}},
      {R"({"jsonrpc":"2.0","id":5,"method":"resources/list"})", json{{"code", -32601}, {"id", 5}}},
      {R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":[1]})", json{{"code", -32602}, {"id", 6}}},
      {R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"nope"}})", json{{"code", -32602}, {"id", 7}}},
      {R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"comment","arguments":[]}})",
       json{{"code", -32602}, {"id", 8}}},
  };
  for (const auto& [line, want] : cases) {
    json answer = ask(line);
    EXPECT_EQ(answer["jsonrpc"], "2.0") << line;
    EXPECT_EQ(answer["error"]["code"], want["code"]) << line;
    EXPECT_EQ(answer["id"], want["id"]) << line;
    EXPECT_TRUE(answer["error"]["message"].is_string()) << line;
  }
  // None of the refused calls may have got as far as the command runner.
  EXPECT_TRUE(ran.empty());
}

TEST_F(McpProtocolTest, NotificationsResponsesAndBlankLinesGetNoAnswer) {
  // In turn: two notifications, which have no id; a response, which has an id but no method; an
  // empty line; and one with only blanks and a carriage return.
  for (const char* line : {R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
                           R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})",
                           R"({"jsonrpc":"2.0","id":9,"result":{}})", "", "   \r"}) {
    EXPECT_FALSE(server.handleLine(line).has_value()) << line;
  }
  // The server still answers after those lines, and a string id comes back as a string.
  EXPECT_EQ(ask(R"({"jsonrpc":"2.0","id":"p","method":"ping"})"), (json{{"jsonrpc", "2.0"}, {"id", "p"}, {"result", json::object()}}));
}

TEST_F(McpProtocolTest, ACallRunsTheCommandLineAndReturnsWhatItPrinted) {
  initialize("2025-11-25");
  json listed = callTool({{"name", "pr_list"}, {"arguments", {{"state", "all"}, {"limit", 60}, {"repo", "-o/r"}}}});
  ASSERT_EQ(ran.size(), 1u);
  // The flags do not follow the order of the JSON object, which nlohmann::json sorts by key
  // (limit, repo, state). Joining name and value with "=" keeps "-o/r" a value, although it begins
  // with a dash.
  EXPECT_EQ(ran[0], (std::vector<std::string>{"pr", "list", "--state=all", "--limit=60", "--repo=-o/r", "--json"}));
  // The command printed a bare array, but structuredContent has to be an object, so the array is
  // wrapped under "pull_requests". The text content keeps the output unchanged, newline included.
  EXPECT_EQ(listed["result"]["structuredContent"], (json{{"pull_requests", {{{"number", 3}}}}}));
  EXPECT_EQ(listed["result"]["content"][0]["text"], "[{\"number\":3}]\n");
  EXPECT_EQ(listed["result"]["isError"], false);

  json commented = callTool({{"name", "comment"}, {"arguments", {{"issue", 5}, {"body", "--help"}}}});
  // The body "--help" stays attached to its flag, and "--" ends the options before the positional
  // issue number, so neither argument can be read as an option.
  EXPECT_EQ(ran[1], (std::vector<std::string>{"comment", "--body=--help", "--", "5"}));
  // For this tool the output is passed on as plain text under "output", so 77 stays a string with
  // its newline.
  EXPECT_EQ(commented["result"]["structuredContent"], (json{{"output", "77\n"}}));

  json failed = callTool({{"name", "pr_view"}, {"arguments", {{"number", 404}}}});
  // A command that fails is still a successful JSON-RPC exchange: the answer has a "result" marked
  // isError with the runner's message as text, and no "error" member.
  EXPECT_EQ(failed["result"]["isError"], true);
  EXPECT_EQ(failed["result"]["content"][0]["text"], "Forgejo returned HTTP 404: not found");
  EXPECT_FALSE(failed["result"].contains("structuredContent"));
}

TEST_F(McpProtocolTest, BadArgumentsAreAToolErrorUnder20251125AndInvalidParamsUnder20250618) {
  // In turn: a wrong type, a missing required argument, an unknown argument, a list with an
  // element that is not a string, and a number just over the limit (601, where the serve test
  // below uses 600).
  const json bad[] = {
      {{"name", "comment"}, {"arguments", {{"issue", "five"}, {"body", "x"}}}},
      {{"name", "comment"}, {"arguments", {{"body", "x"}}}},
      {{"name", "comment"}, {"arguments", {{"issue", 5}, {"body", "x"}, {"stdin", true}}}},
      {{"name", "codesearch_search"}, {"arguments", {{"query", "q"}, {"repo", {"a", 1}}}}},
      {{"name", "wakeup_wait"}, {"arguments", {{"timeout_seconds", 601}}}},
  };
  initialize("2025-11-25");
  for (const auto& params : bad) EXPECT_EQ(callTool(params)["result"]["isError"], true) << params.dump();
  // A second initialize on the same server changes the agreed version, so the same calls now have
  // to fail as protocol errors instead of tool results.
  initialize("2025-06-18");
  for (const auto& params : bad) EXPECT_EQ(callTool(params)["error"]["code"], -32602) << params.dump();
  EXPECT_TRUE(ran.empty());
}

TEST_F(McpProtocolTest, EveryToolHasAClosedInputSchemaAndAnObjectOutputSchema) {
  json listed = ask(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})")["result"]["tools"];
  // Adding or removing a tool means changing this count.
  ASSERT_EQ(listed.size(), 17u);
  for (const auto& tool : listed) {
    EXPECT_EQ(tool["inputSchema"]["type"], "object") << tool["name"];
    EXPECT_EQ(tool["inputSchema"]["additionalProperties"], false) << tool["name"];
    EXPECT_EQ(tool["outputSchema"]["type"], "object") << tool["name"];
    for (const auto& [name, property] : tool["inputSchema"]["properties"].items()) {
      EXPECT_EQ(name.find('-'), std::string::npos) << name;  // snake case
      EXPECT_TRUE(property.contains("type")) << name;
    }
  }
}

}  // namespace
}  // namespace tovan::agent

namespace tovan::agent {
namespace {

// One line from `fd` within `timeout`; "" when none came.
std::string readLine(int fd, std::string& buffer, std::chrono::milliseconds timeout) {
  // Fixed once, so a line that arrives in several pieces shares one time-out instead of starting
  // it again with each piece.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // One read may bring more than one line. The rest stays in the caller's buffer, so the same
    // buffer must be passed for each call on a descriptor.
    if (auto nl = buffer.find('\n'); nl != std::string::npos) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "";
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) return "";
    char chunk[4096];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    // 0 means the writing end is closed, a negative value an error; a partial line is left in the
    // buffer.
    if (n <= 0) return "";
    buffer.append(chunk, static_cast<size_t>(n));
  }
}

// While wakeup_wait waits, a ping is answered at once and a cancellation
// ends the call without an answer; the end of input ends the server.
TEST(McpServeTest, PingsAndCancellationReachAWaitingCall) {
  tovan::testing::StandInServer listener;
  // There is never a pending wakeup, so the call below has no reason to finish before it is
  // cancelled.
  listener.on("GET", "/pending", tovan::testing::StandInServer::reply(200, "[]"));
  listener.start();
  WakeupWaiter waiter(listener.baseURL(), "", std::chrono::milliseconds(5));
  Toolbox tools([](const std::vector<std::string>&) { return Error(); }, waiter);
  McpServer server(tools, "test");

  int toServer[2];
  int fromServer[2];
  ASSERT_EQ(::pipe(toServer), 0);
  ASSERT_EQ(::pipe(fromServer), 0);
  // The server reads from the first pipe and writes to the second; the test holds the opposite
  // ends.
  std::thread serving([&] { server.serve(toServer[0], fromServer[1]); });
  auto send = [&](const std::string& line) {
    const std::string text = line + "\n";
    // A failed ASSERT returns from this lambda only; the test itself goes on.
    ASSERT_EQ(::write(toServer[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  };
  std::string buffer;
  send(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"wakeup_wait","arguments":{"timeout_seconds":600}}})");
  send(R"({"jsonrpc":"2.0","id":2,"method":"ping"})");
  // Id 2 arriving first, while call 1 may wait up to 600 seconds, shows that the server keeps
  // reading during a call.
  EXPECT_EQ(json::parse(readLine(fromServer[0], buffer, std::chrono::seconds(10)))["id"], 2);
  send(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1,"reason":"user"}})");
  send(R"({"jsonrpc":"2.0","id":3,"method":"ping"})");
  // The next answer is the ping's: the cancelled call gets none.
  EXPECT_EQ(json::parse(readLine(fromServer[0], buffer, std::chrono::seconds(10)))["id"], 3);
  ::close(toServer[1]);
  // Closing the writing end gives the server its end of input; the join returns only if serve()
  // ends on that, with no call left waiting.
  serving.join();
  // A late answer to the cancelled call would show up here.
  EXPECT_EQ(readLine(fromServer[0], buffer, std::chrono::milliseconds(100)), "");
  ::close(toServer[0]);
  ::close(fromServer[0]);
  ::close(fromServer[1]);
}

}  // namespace
}  // namespace tovan::agent
