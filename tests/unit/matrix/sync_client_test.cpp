// The sync loop's client: request shapes, refusals and the reading of sync
// answers.
#include "matrix/sync_client.h"

#include <gtest/gtest.h>

#include "support/matrix_homeserver.h"
#include "support/stand_in_server.h"

namespace tovan::matrix {
namespace {

using namespace std::chrono_literals;
using testing::StandInHomeserver;
using testing::StandInServer;

// Checks the Matrix sync client against local HTTP servers, and the parser of sync answers on
// plain strings. StandInHomeserver plays a small chat server with invites, joins and messages, and
// records the requests it gets, while StandInServer returns fixed replies for broken or unexpected
// answers. Client tests prepare the server, start it, and then build the client from its URL. A
// sync returns a batch marker that the next sync passes back, so the order of calls in the first
// test matters.
constexpr const char* kToken = "syt_secret_token_123";

// The long poll appears in the request as "timeout=8000". The request limit of 10 seconds is
// longer, so the server can hold a poll for its full 8 seconds without the client giving up. The
// other timers keep their defaults.
MatrixSyncTimers quickTimers() {
  MatrixSyncTimers timers = MatrixSyncTimers::defaults();
  timers.longPoll = 8000ms;
  timers.request = 10s;
  return timers;
}

TEST(MatrixSyncClient, SendsTheThreeRequestsWithTheirHeadersAndEscaping) {
  StandInHomeserver hs("@bot:example.org", kToken);
  // The room ID contains a slash and a question mark, which would split the path or start a query
  // if they were sent unescaped.
  hs.invite("!abc/x?y:example.org");
  hs.start();
  // Trailing slashes of the homeserver URL are dropped.
  auto client = newMatrixSyncClient(hs.baseURL() + "//", kToken, quickTimers());
  EXPECT_EQ(client->homeserver(), hs.baseURL());

  auto who = client->whoami();
  ASSERT_TRUE(who.ok()) << who.error().message();
  EXPECT_EQ(*who, "@bot:example.org");

  auto first = client->sync({}, "");
  ASSERT_TRUE(first.ok()) << first.error().message();
  ASSERT_EQ(first->invite, std::vector<std::string>{"!abc/x?y:example.org"});
  // joinRoom returns an Error that tests true when something went wrong, so false means the join
  // succeeded.
  ASSERT_FALSE(client->joinRoom("!abc/x?y:example.org"));
  hs.postText("!abc/x?y:example.org", "@u:example.org", "hi");  // so the long poll answers at once
  // Passing the first answer's marker asks only for what came after it, which is the message just
  // posted.
  auto second = client->sync({}, first->nextBatch);
  ASSERT_TRUE(second.ok()) << second.error().message();
  ASSERT_EQ(second->join.size(), 1u);
  EXPECT_EQ(second->join[0].timeline.at(0).content["body"], "hi");

  auto got = hs.server().requests();
  // The requests are recorded in call order: whoami, first sync, join, second sync. The indexes
  // below rely on this.
  ASSERT_EQ(got.size(), 4u);
  for (const auto& r : got) EXPECT_EQ(r.header("Authorization"), std::string("Bearer ") + kToken);

  EXPECT_EQ(got[0].method, "GET");
  EXPECT_EQ(got[0].rawPath, "/_matrix/client/v3/account/whoami");
  EXPECT_EQ(got[0].query, "");
  // A GET has no body, so no content type is sent. The join further down has a body and does send
  // one.
  EXPECT_EQ(got[0].header("Content-Type"), "");

  EXPECT_EQ(got[1].rawPath, "/_matrix/client/v3/sync");
  EXPECT_EQ(got[1].query, "timeout=8000");  // no since, no filter
  EXPECT_EQ(got[3].query, "since=" + first->nextBatch + "&timeout=8000");

  EXPECT_EQ(got[2].method, "POST");
  // In the room ID "!", "/" and "?" become %21, %2F and %3F, while the colon stays as it is.
  EXPECT_EQ(got[2].rawPath, "/_matrix/client/v3/join/%21abc%2Fx%3Fy:example.org");
  EXPECT_EQ(got[2].body, "{}");
  EXPECT_EQ(got[2].header("Content-Type"), "application/json");
  // The server records the original ID, which shows that the escaping is undone correctly on the
  // other side.
  EXPECT_EQ(hs.joinedRooms(), std::set<std::string>{"!abc/x?y:example.org"});
}

TEST(MatrixSyncClient, RefusalsNameMethodPathStatusAndBodyButNeverTheToken) {
  StandInHomeserver hs("@bot:example.org", kToken);
  hs.start();
  auto client = newMatrixSyncClient(hs.baseURL(), kToken, quickTimers());
  // The bot has no invitation to this room, so the server refuses the join with status 403.
  Error err = client->joinRoom("!abc:server");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(),
            "Matrix POST /_matrix/client/v3/join/%21abc:server: HTTP 403: "
            "{\"errcode\":\"M_FORBIDDEN\",\"error\":\"You are not invited to this room.\"}");

  auto wrong = newMatrixSyncClient(hs.baseURL(), "not-the-token", quickTimers());
  auto who = wrong->whoami();
  ASSERT_FALSE(who.ok());
  EXPECT_EQ(who.error().message(),
            "Matrix GET /_matrix/client/v3/account/whoami: HTTP 401: "
            "{\"errcode\":\"M_UNKNOWN_TOKEN\",\"error\":\"Invalid access token passed.\"}");
  // The credential is sent in a header, and the error text must not repeat it, since such messages
  // may end up in logs.
  EXPECT_EQ(who.error().message().find("not-the-token"), std::string::npos);
}

TEST(MatrixSyncClient, StatusBodyIsTrimmedAndTransportErrorsPassThrough) {
  StandInServer server;
  server.on("GET", "/_matrix/client/v3/sync", StandInServer::reply(500, "\n  upstream broke \n", "text/plain"));
  server.on("GET", "/_matrix/client/v3/account/whoami", StandInServer::reply(200, "[1,2]"));
  server.start();
  auto client = newMatrixSyncClient(server.baseURL(), kToken, quickTimers());
  // The marker "s1" goes into the query, but the expected message names only the path, without the
  // query.
  auto answer = client->sync({}, "s1");
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().message(), "Matrix GET /_matrix/client/v3/sync: HTTP 500: upstream broke");
  // An undecodable whoami answer is the decoder's error, unwrapped.
  auto who = client->whoami();
  ASSERT_FALSE(who.ok());
  // The reply has status 200 but is an array where an object is needed, so the failure comes from
  // decoding and not from the HTTP status.
  EXPECT_EQ(who.error().message().rfind("json: cannot unmarshal array", 0), 0u) << who.error().message();

  // No server is started for this client, so the call fails before there is any HTTP status. The
  // error then begins with the method and URL instead of "Matrix GET".
  auto down = newMatrixSyncClient("http://127.0.0.1:" + std::to_string(testing::unusedPort()), kToken, quickTimers());
  auto gone = down->whoami();
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error().message().rfind("Get \"http://127.0.0.1:", 0), 0u) << gone.error().message();
}

TEST(MatrixSyncClient, UndecodableSyncAnswersAreParsingErrors) {
  StandInServer server;
  // The status is 200 and the JSON is valid, but "next_batch" is a number where text is required.
  // The failure therefore comes from reading the answer, which the "parsing sync response: "
  // prefix marks.
  server.on("GET", "/_matrix/client/v3/sync", StandInServer::reply(200, "{\"next_batch\": 7}"));
  server.start();
  auto answer = newMatrixSyncClient(server.baseURL(), kToken, quickTimers())->sync({}, "");
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error().message().rfind("parsing sync response: ", 0), 0u) << answer.error().message();
}

TEST(ParseSyncResponse, ReadsOnlyTheKeysTheLoopUses) {
  auto answer = parseSyncResponse(R"({
    "next_batch": "s9",
    "presence": {"events": [1, 2]},
    "rooms": {
      "join": {
        "!a:x": {"timeline": {"events": [
          {"type": "m.room.message", "sender": "@u:x", "content": {"msgtype": "m.text", "body": "one"}},
          {"type": "m.reaction", "sender": "@v:x", "content": "not an object"},
          {"type": "m.room.message", "sender": "@w:x"}
        ]}},
        "!b:x": {"state": {}},
        "!c:x": {"timeline": null}
      },
      "invite": {"!i:x": {"invite_state": {}}, "!j:x": null},
      "leave": {"!l:x": {}}
    }
  })");
  ASSERT_TRUE(answer.ok()) << answer.error().message();
  EXPECT_EQ(answer->nextBatch, "s9");
  // Joined rooms are listed even when they bring no events: "!b:x" has no timeline and "!c:x" has
  // a null one, and both count with an empty list.
  ASSERT_EQ(answer->join.size(), 3u);
  EXPECT_EQ(answer->join[0].roomID, "!a:x");
  // Events of other types, such as the reaction, are kept too, so choosing which ones to act on is
  // left to the caller.
  ASSERT_EQ(answer->join[0].timeline.size(), 3u);
  EXPECT_EQ(answer->join[0].timeline[0].sender, "@u:x");
  EXPECT_EQ(answer->join[0].timeline[0].content["body"], "one");
  EXPECT_EQ(answer->join[0].timeline[1].content, "not an object");  // kept raw
  // The third event has no "content" key at all, which reads as null and does not make the answer
  // fail.
  EXPECT_TRUE(answer->join[0].timeline[2].content.is_null());
  EXPECT_TRUE(answer->join[1].timeline.empty());
  // Only the keys of the invite object matter, so a room whose value is null still counts as an
  // invitation.
  EXPECT_EQ(answer->invite, (std::vector<std::string>{"!i:x", "!j:x"}));
}

TEST(ParseSyncResponse, RefusesWrongShapes) {
  // A wrong type at any of these depths refuses the whole answer, down to a single event whose
  // "type" is a number. No partial result is returned.
  const char* bad[] = {
      "",
      "not json",
      "[]",
      R"({"next_batch": 1})",
      R"({"rooms": []})",
      R"({"rooms": {"join": {"!a:x": {"timeline": {"events": {}}}}}})",
      R"({"rooms": {"join": {"!a:x": {"timeline": {"events": [{"type": 5}]}}}}})",
      R"({"rooms": {"invite": []}})",
      R"({"next_batch": "s1"} trailing)",
  };
  for (const char* text : bad) EXPECT_FALSE(parseSyncResponse(text).ok()) << text;
  // Null stands for an absent value, both for the whole answer and for "rooms", so it is accepted
  // where an array is refused.
  EXPECT_TRUE(parseSyncResponse("null").ok());
  EXPECT_TRUE(parseSyncResponse(R"({"rooms": null})").ok());
}

}  // namespace
}  // namespace tovan::matrix
