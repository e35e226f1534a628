// `tovan matrix-send` and `tovan matrix-read` against a stand-in homeserver:
// exact requests, printed output, token sources, alias resolution and every
// failure message.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <ctime>
#include <filesystem>
#include <fstream>

#include "support/matrix_homeserver.h"
#include "support/run_binary.h"
#include "support/temp_dir.h"

namespace tovan::testing {
namespace {

// Sends and reads room messages through the built binary and checks both sides: the requests a
// local homeserver recorded and the text the program printed. The fixture starts that server with
// one account, one joined room and one alias for it. `run` supplies a clean environment and the
// server's address, and `puts` picks the sends out of the recorded requests. Messages and requests
// accumulate for the length of a test, so a later read sees what an earlier send stored, and
// request counts cover all runs so far. Tests that need another working directory or server call
// `runTovan` themselves.
constexpr const char* kToken = "syt_agent_secret";
constexpr const char* kRoom = "!abc:example.org";

// The homeserver accepts `kToken` for one account, which is why messages sent by the program are
// later read back with that account as their sender.
class MatrixSendReadTest : public ::testing::Test {
 protected:
  MatrixSendReadTest() : hs("@claude-kiv-1:example.org", kToken) {
    hs.addJoinedRoom(kRoom);
    hs.addAlias("#team:example.org", kRoom);
    hs.start();
  }

  // Entries in `env` replace the defaults below, and `nullopt` stands for a variable that is not
  // set. The homeserver flag is added here, so callers must not pass their own.
  RunResult run(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env = {},
                std::optional<std::string> stdinText = std::nullopt) {
    RunOptions options;
    options.env = {{"HOME", home.str()},
                   {"TOVAN_CREDENTIALS_PATH", home.file("credentials.json")},
                   {"MATRIX_TOKEN", std::string(kToken)},
                   {"MATRIX_BOT_TOKEN", std::nullopt},
                   {"TZ", "UTC"}};
    for (auto& [k, v] : env) options.env[k] = v;
    options.cwd = home.str();
    options.stdinText = std::move(stdinText);
    args.push_back("--homeserver");
    // The extra slashes check on each run that the program trims them: the tests expect recorded
    // paths to start with a single `/_matrix`.
    args.push_back(hs.baseURL() + "///");
    return runTovan(std::move(args), options);
  }

  // Returns the sends of the whole test so far, oldest first, not just those of the latest run.
  std::vector<RecordedRequest> puts() {
    std::vector<RecordedRequest> out;
    for (auto& r : hs.server().requests()) {
      if (r.method == "PUT") out.push_back(r);
    }
    return out;
  }

  TempDir home;
  StandInHomeserver hs;
};

TEST_F(MatrixSendReadTest, SendPutsOnePlainTextMessageAndPrintsItsEventID) {
  RunResult r = run({"matrix-send", kRoom, "--body", "hello <team> & co"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto got = puts();
  ASSERT_EQ(got.size(), 1u);
  // The `!` of the room ID must be percent-encoded as `%21`, while the colon stays as it is. What
  // follows this prefix is the transaction ID.
  const std::string prefix = "/_matrix/client/v3/rooms/%21abc:example.org/send/m.room.message/";
  ASSERT_EQ(got[0].rawPath.rfind(prefix, 0), 0u) << got[0].rawPath;
  const std::string txn = got[0].rawPath.substr(prefix.size());
  EXPECT_FALSE(txn.empty());
  EXPECT_EQ(txn.find_first_not_of("0123456789"), std::string::npos) << txn;
  EXPECT_EQ(got[0].body, R"({"body":"hello \u003cteam\u003e \u0026 co","msgtype":"m.text"})");
  EXPECT_EQ(got[0].header("Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(got[0].header("Content-Type"), "application/json");
  EXPECT_EQ(r.out, "$event0\n");
  EXPECT_EQ(r.err, "");

  // A second send gets a later transaction ID, so the server does not take it for a repeat.
  RunResult again = run({"matrix-send", kRoom, "--body", "again"});
  ASSERT_EQ(again.exitCode, 0) << again.err;
  EXPECT_EQ(again.out, "$event1\n");
  auto both = puts();
  ASSERT_EQ(both.size(), 2u);
  const std::string txn2 = both[1].rawPath.substr(prefix.size());
  // Compares two decimal numbers as text without converting them: the longer one is larger, and at
  // equal length the character order decides. Plain string comparison would put "99" after "100".
  EXPECT_TRUE(txn2.size() > txn.size() || (txn2.size() == txn.size() && txn2 > txn)) << txn << " " << txn2;
}

TEST_F(MatrixSendReadTest, StdinBodyIsSentUnchangedAndBodyRulesComeFirst) {
  RunResult r = run({"matrix-send", kRoom, "--stdin"}, {}, std::string("line one\nline two\n"));
  ASSERT_EQ(r.exitCode, 0) << r.err;
  ASSERT_EQ(puts().size(), 1u);
  // The `\n` here is the JSON escape, backslash and letter, so the newline at the end of the input
  // must reach the room as well.
  EXPECT_EQ(puts()[0].body, R"({"body":"line one\nline two\n","msgtype":"m.text"})");

  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> stdinText;
    std::string message;
  } cases[] = {
      {{"matrix-send", kRoom, "--stdin", "--body", "x"}, std::string("y"), "--body and --stdin are mutually exclusive"},
      {{"matrix-send", kRoom, "--stdin"}, std::string(""), "message body is empty; use --body or --stdin"},
      {{"matrix-send", kRoom}, std::nullopt, "message body is empty; use --body or --stdin"},
  };
  for (const auto& c : cases) {
    // No token anywhere: the body is checked before the token is looked up.
    RunResult bad = run(c.args, {{"MATRIX_TOKEN", std::nullopt}}, c.stdinText);
    EXPECT_EQ(bad.exitCode, 1);
    EXPECT_NE(bad.err.find("Error: " + c.message + "\n"), std::string::npos) << bad.err;
  }
  // Still only the send from the start of the test, so none of the rejected commands reached the
  // server.
  EXPECT_EQ(puts().size(), 1u);
}

TEST_F(MatrixSendReadTest, TokensComeFromTheEnvironmentTheSlotEntryOrTheBotToken) {
  // The program starts one level below the slot's directory, so it has to find the slot name in a
  // parent of its working directory.
  std::filesystem::create_directories(home.path() / "tovan-slot-3" / "sub");
  std::ofstream(home.file("credentials.json")) << R"({"tovan-slot-3":{"matrix_token":")" << kToken << R"("}})";
  RunOptions options;
  // The bot token is one the homeserver would refuse. The send can therefore succeed only if the
  // slot's entry is used ahead of it.
  options.env = {{"HOME", home.str()},
                 {"TOVAN_CREDENTIALS_PATH", home.file("credentials.json")},
                 {"MATRIX_TOKEN", std::nullopt},
                 {"MATRIX_BOT_TOKEN", "wrong-bot-token"}};
  options.cwd = (home.path() / "tovan-slot-3" / "sub").string();
  RunResult r = runTovan({"matrix-send", kRoom, "--body", "from the slot", "--homeserver", hs.baseURL()}, options);
  ASSERT_EQ(r.exitCode, 0) << r.err;

  // Outside the slot directory the entry no longer applies, although the credentials file still
  // holds it. Now the bot token has to be the one that works.
  options.cwd = home.str();
  options.env["MATRIX_BOT_TOKEN"] = kToken;
  r = runTovan({"matrix-read", kRoom, "--homeserver", hs.baseURL()}, options);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("@claude-kiv-1:example.org: from the slot\n"), std::string::npos) << r.out;

  // With the last source gone, the error must name the ways to supply a token.
  options.env["MATRIX_BOT_TOKEN"] = std::nullopt;
  r = runTovan({"matrix-read", kRoom, "--homeserver", hs.baseURL()}, options);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("no Matrix token found; set MATRIX_TOKEN, run 'tovan matrix provision --save', or set "
                       "MATRIX_BOT_TOKEN"),
            std::string::npos)
      << r.err;
}

TEST_F(MatrixSendReadTest, ReadPrintsMessagesOldestFirstWithTheirLocalTime) {
  // 2026-01-02 09:05:03 UTC and two later points.
  const int64_t base = 1767344703000;
  hs.postText(kRoom, "@ann:example.org", "first");  // older than the limit
  // `base` is 09:05:03 UTC, and Berlin is one hour ahead in January, so this line is expected at
  // 10:05:03. The offsets below are in milliseconds.
  hs.postEvent(kRoom, "@ann:example.org", "m.room.message", {{"msgtype", "m.text"}, {"body", "one"}}, base);
  hs.postEvent(kRoom, "@bob:example.org", "m.room.member", {{"membership", "join"}}, base + 1000);
  // Has a body but is not an `m.room.message`, so the event type alone must keep it out of the
  // output.
  hs.postEvent(kRoom, "@bob:example.org", "m.reaction", {{"body", "not printed"}}, base + 1500);
  hs.postEvent(kRoom, "@bob:example.org", "m.room.message", {{"msgtype", "m.notice"}, {"body", "two"}}, base + 2000);
  // The content is a bare string instead of an object. Such an event is left out, and the messages
  // around it are still printed.
  hs.postEvent(kRoom, "@bob:example.org", "m.room.message", "undecodable", base + 2500);
  // Unlike the event before it, this one has a proper content object that merely lacks a body, so
  // it is printed with nothing after the sender.
  hs.postEvent(kRoom, "@bob:example.org", "m.room.message", {{"msgtype", "m.image"}}, base + 3000);
  hs.postEvent(kRoom, "@cy:example.org", "m.room.message", {{"msgtype", "m.text"}, {"body", "three"}},
               base + 3600 * 1000 * 5);
  // The limit counts events, not printed lines: the seven newest are fetched and four of them are
  // printed. The request asks for newest first (`dir=b`), so the program has to reverse the answer
  // to print the oldest first.
  RunResult r = run({"matrix-read", kRoom, "--limit", "7"}, {{"TZ", "Europe/Berlin"}});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out,
            "[10:05:03] @ann:example.org: one\n"
            "[10:05:05] @bob:example.org: two\n"
            "[10:05:06] @bob:example.org: \n"
            "[15:05:03] @cy:example.org: three\n");
  // The lookup takes the decoded path with a plain `!`, while `rawPath` holds the encoded form
  // that was actually sent.
  auto got = hs.server().requestsTo("/_matrix/client/v3/rooms/" + std::string(kRoom) + "/messages");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].rawPath, "/_matrix/client/v3/rooms/%21abc:example.org/messages");
  EXPECT_EQ(got[0].query, "dir=b&limit=7");
  EXPECT_EQ(got[0].header("Authorization"), std::string("Bearer ") + kToken);

  // A limit of 0 goes to the homeserver unchanged and prints nothing.
  r = run({"matrix-read", kRoom, "--limit", "0"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(hs.server().requests().back().query, "dir=b&limit=0");
}

TEST_F(MatrixSendReadTest, AnAliasIsResolvedToItsRoomIDFirst) {
  RunResult r = run({"matrix-send", "#team:example.org", "--body", "via alias"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto all = hs.server().requests();
  // Exactly two requests: the lookup, then the send to the room ID it returned. The `#` has to be
  // sent as `%23`, since a bare one would start the URL's fragment and never reach the server.
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].method, "GET");
  EXPECT_EQ(all[0].rawPath, "/_matrix/client/v3/directory/room/%23team:example.org");
  EXPECT_EQ(all[1].rawPath.rfind("/_matrix/client/v3/rooms/%21abc:example.org/send/m.room.message/", 0), 0u);

  r = run({"matrix-read", "#team:example.org"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("@claude-kiv-1:example.org: via alias\n"), std::string::npos);

  // An alias the server does not know ends the command with the server's status and answer,
  // prefixed with the alias that was being resolved.
  r = run({"matrix-send", "#nowhere:example.org", "--body", "x"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("Error: resolving room alias \"#nowhere:example.org\": Matrix returned HTTP 404: "
                       "{\"errcode\":\"M_NOT_FOUND\",\"error\":\"Room alias #nowhere:example.org not found\"}\n"),
            std::string::npos)
      << r.err;
}

TEST_F(MatrixSendReadTest, FailuresCarryTheStatusAndBodyButNeverTheToken) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::optional<std::string>> env;
    std::string message;
  } cases[] = {
      {{"matrix-send", "!other:example.org", "--body", "x"}, {},
       R"(Matrix returned HTTP 403: {"errcode":"M_FORBIDDEN","error":"User @claude-kiv-1:example.org not in room !other:example.org"})"},
      {{"matrix-read", "!abc:example.org", "--limit", "-3"}, {},
       R"(Matrix returned HTTP 400: {"errcode":"M_INVALID_PARAM","error":"Query parameter 'limit' must be a positive integer"})"},
      {{"matrix-read", "!abc:example.org"}, {{"MATRIX_TOKEN", "revoked"}},
       R"(Matrix returned HTTP 401: {"errcode":"M_UNKNOWN_TOKEN","error":"Invalid access token passed."})"},
  };
  for (const auto& c : cases) {
    RunResult r = run(c.args, c.env);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_NE(r.err.find("Error: " + c.message + "\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(kToken), std::string::npos);
    // "revoked" is the token of the last case, so this is the same check as the line above for the
    // run that did not use `kToken`.
    EXPECT_EQ(r.err.find("revoked"), std::string::npos);
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(MatrixSendReadTest, UnparsableAnswersAndAnUnreachableServer) {
  // Answers with status 200 but an unusable body, so the failure has to come from parsing: the PUT
  // gets HTML, and the GET gets valid JSON whose `chunk` is an object instead of a list.
  StandInServer broken;
  broken.onPrefix("PUT", "/_matrix/client/v3/rooms/", StandInServer::reply(200, "<html>proxy page</html>", "text/html"));
  broken.onPrefix("GET", "/_matrix/client/v3/rooms/", StandInServer::reply(200, R"({"chunk": {"not": "a list"}})"));
  broken.start();
  RunOptions options;
  options.env = {{"MATRIX_TOKEN", std::string(kToken)}};
  RunResult r = runTovan({"matrix-send", kRoom, "--body", "x", "--homeserver", broken.baseURL()}, options);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("Error: parsing response: "), std::string::npos) << r.err;
  r = runTovan({"matrix-read", kRoom, "--homeserver", broken.baseURL()}, options);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("Error: parsing response: json: cannot unmarshal object into field \"chunk\""),
            std::string::npos)
      << r.err;

  // Nothing listens on this port, so the connection itself fails. The message must contain the
  // full URL, which also shows that the default limit is 50; the check stops before the system's
  // own reason.
  const std::string down = "http://127.0.0.1:" + std::to_string(unusedPort());
  r = runTovan({"matrix-read", kRoom, "--homeserver", down}, options);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("Error: Get \"" + down + "/_matrix/client/v3/rooms/%21abc:example.org/messages?dir=b&limit=50\": "),
            std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace tovan::testing
