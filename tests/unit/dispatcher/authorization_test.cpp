// Who may command the agents: Forgejo permissions with a cache, the
// program's own accounts, the operator's allowed users and accept-everyone.
#include "dispatcher/authorization.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "fixtures.h"

namespace tovan::dispatcher::test {
namespace {

using namespace std::chrono_literals;

class AuthorizationTest : public ::testing::Test {
 protected:
  // With the default policy the decision rests on Forgejo's permission alone. Five minutes outlast
  // a test, so no answer expires by accident; the caching test passes a shorter time.
  std::unique_ptr<ForgejoPermissionAuthorizer> authorizer(CommanderPolicy policy = {},
                                                          std::chrono::milliseconds cacheFor = 5min) {
    return std::make_unique<ForgejoPermissionAuthorizer>(forge.server.baseURL(), "forge-token", client,
                                                         std::move(policy), cacheFor);
  }

  StandInForgejo forge;
  std::shared_ptr<HttpClient> client = std::make_shared<HttpClient>(2s);
};

TEST_F(AuthorizationTest, WritersCommandAndReadersDoNot) {
  forge.permission("o/r", "writer", "write");
  forge.permission("o/r", "admin", "admin");
  forge.permission("o/r", "owner", "owner");
  forge.permission("o/r", "reader", "read");
  forge.permission("o/r", "nobody", "none");
  auto auth = authorizer();
  // authorize() returns an Error, and an empty one means that the user may command. EXPECT_FALSE
  // therefore stands for "allowed" and EXPECT_TRUE for "refused" throughout these tests.
  EXPECT_FALSE(auth->authorize("o/r", "writer"));
  EXPECT_FALSE(auth->authorize("o/r", "admin"));
  EXPECT_FALSE(auth->authorize("o/r", "owner"));
  EXPECT_EQ(auth->authorize("o/r", "reader").message(), "\"reader\" has \"read\" permission only");
  EXPECT_TRUE(auth->authorize("o/r", "nobody"));
  // Not a collaborator, unknown user: Forgejo's 404.
  Error stranger = auth->authorize("o/r", "stranger");
  // A 404 is a definite answer and reads as missing permission. A server error, tested below, is
  // reported as a failed check instead.
  EXPECT_EQ(stranger.message(), "no write permission: Forgejo returned HTTP 404: 404 page not found");

  auto requests = forge.server.requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].path, "/api/v1/repos/o/r/collaborators/writer/permission");
  // The lookup uses the program's own token, since the commenter is known by login only.
  EXPECT_EQ(requests[0].header("Authorization"), "token forge-token");
}

TEST_F(AuthorizationTest, AnswersAreCachedForAWhile) {
  forge.permission("o/r", "writer", "write");
  forge.permission("o/r", "reader", "read");
  auto auth = authorizer({}, 300ms);
  EXPECT_FALSE(auth->authorize("o/r", "writer"));
  EXPECT_FALSE(auth->authorize("o/r", "Writer"));  // logins compare without case
  EXPECT_TRUE(auth->authorize("o/r", "reader"));
  EXPECT_TRUE(auth->authorize("o/r", "reader"));
  // Four questions, two requests: "Writer" reuses the answer for "writer", and the refusal of
  // "reader" is cached just like a permission.
  EXPECT_EQ(forge.permissionChecks(), 2u);
  // Per repository: the same user elsewhere is asked again.
  EXPECT_TRUE(auth->authorize("o/other", "writer"));
  EXPECT_EQ(forge.permissionChecks(), 3u);
  // Longer than the 300 ms lifetime, so the old refusal has expired. Until then the promotion of
  // "reader" would go unnoticed.
  std::this_thread::sleep_for(400ms);
  forge.permission("o/r", "reader", "write");  // promoted meanwhile
  EXPECT_FALSE(auth->authorize("o/r", "reader"));
  EXPECT_EQ(forge.permissionChecks(), 4u);
}

TEST_F(AuthorizationTest, RefusesWhenForgejoCannotAnswerAndAsksAgainNextTime) {
  forge.server.on("GET", "/api/v1/repos/o/r/collaborators/writer/permission",
                  StandInServer::reply(500, "database locked"));
  auto auth = authorizer();
  // When Forgejo cannot answer, the user is refused, even one who may have write access.
  EXPECT_EQ(auth->authorize("o/r", "writer").message(),
            "checking permission: Forgejo returned HTTP 500: database locked");
  forge.server.on("GET", "/api/v1/repos/o/r/collaborators/writer/permission",
                  StandInServer::reply(200, "<html>"));
  // A reply with status 200 that cannot be read as a permission is a refusal too; the status alone
  // grants nothing.
  EXPECT_TRUE(auth->authorize("o/r", "writer"));
  forge.permission("o/r", "writer", "write");
  EXPECT_FALSE(auth->authorize("o/r", "writer"));  // failures were not cached
  EXPECT_EQ(forge.permissionChecks(), 3u);

  // Nothing listens on this port, so the connection itself fails and there is no HTTP status to
  // report.
  auto down = std::make_unique<ForgejoPermissionAuthorizer>(
      "http://127.0.0.1:" + std::to_string(tovan::testing::unusedPort()), "forge-token", client,
      CommanderPolicy{}, 5min);
  Error err = down->authorize("o/r", "writer");
  // The search starts at position 0 and must match there, so this checks the beginning of the
  // message; the port and the system's error text after it vary.
  EXPECT_EQ(err.message().rfind("checking permission: Get \"http://127.0.0.1:", 0), 0u) << err.message();
  // Refusal messages end up in the log, so the token must not be part of them.
  EXPECT_EQ(err.message().find("forge-token"), std::string::npos);
}

TEST_F(AuthorizationTest, OwnAccountsNeverCommandAndNamedUsersAlways) {
  // The bot has admin rights in the repository. Its refusal can therefore come only from the list
  // of own accounts, not from a lack of permission.
  forge.permission("o/r", "tovan-bot", "admin");
  CommanderPolicy policy;
  policy.ownLogins = {"Tovan-Bot", "slot-1-bot"};
  policy.allowedUsers = {"Helper"};
  auto auth = authorizer(policy);
  EXPECT_TRUE(auth->authorize("o/r", "tovan-bot"));
  EXPECT_TRUE(auth->authorize("o/r", "SLOT-1-BOT"));
  // A named user is accepted in any repository, without regard to case and without asking Forgejo,
  // as the count of zero checks below confirms.
  EXPECT_FALSE(auth->authorize("o/r", "helper"));
  EXPECT_FALSE(auth->authorize("other/repo", "helper"));
  EXPECT_EQ(forge.permissionChecks(), 0u);

  // The first authorizer holds its own copy of the policy, so this change affects only the one
  // created next.
  policy.acceptEveryone = true;
  auto open = authorizer(policy);
  EXPECT_FALSE(open->authorize("o/r", "anyone"));
  EXPECT_FALSE(open->authorize("", "anyone"));
  // Own accounts are refused even when everyone is accepted, and so is an empty login. Otherwise
  // an acknowledgement that quotes a command could set off another one.
  EXPECT_TRUE(open->authorize("o/r", "tovan-bot"));
  EXPECT_TRUE(open->authorize("o/r", ""));
  EXPECT_EQ(forge.permissionChecks(), 0u);
}

// While a login of the program's own accounts is unknown (Forgejo could
// not be asked), no comment commands, not even from writers or named users;
// learn() asks again only for what is still unknown.
TEST_F(AuthorizationTest, UnknownOwnLoginsRefuseEveryCommandUntilLearnt) {
  forge.permission("o/r", "writer", "write");
  std::mutex askedMu;  // the look-ups run at once
  std::map<std::string, int> asked;
  bool forgejoUp = false;
  std::vector<std::string> logged;
  // The callbacks hold references to the locals above, which are declared first and so outlive
  // this object unless something else keeps it alive.
  auto own = std::make_shared<OwnLogins>(
      std::vector<OwnLogins::Account>{{"the dispatcher", "dispatcher-token"}, {"slot s1", "slot-token"}},
      [&](const std::string& token) -> Result<std::string> {
        {
          std::lock_guard lock(askedMu);
          ++asked[token];
        }
        if (token == "dispatcher-token") return std::string("Tovan-Bot");
        if (!forgejoUp) return Error::make("Get \"https://forge/api/v1/user\": connection refused");
        return std::string("slot-1-bot");
      },
      [&](const std::string& line) { logged.push_back(line); });
  // learn() reports success only once every login is known. One of two was found here, which is
  // not enough.
  EXPECT_FALSE(own->learn());
  // Only the failed account is logged, by its description and without its token.
  EXPECT_EQ(logged, (std::vector<std::string>{"dispatcher: looking up the Forgejo login of slot s1 failed: "
                                              "Get \"https://forge/api/v1/user\": connection refused"}));
  EXPECT_FALSE(own->allKnown());

  CommanderPolicy policy;
  // The policy shares this object instead of copying its logins, so what is learnt later takes
  // effect in the existing authorizer.
  policy.learntLogins = own;
  policy.allowedUsers = {"helper"};
  auto auth = authorizer(policy);
  // All four get the same refusal, even "tovan-bot", whose login is already known. The check for
  // unknown logins comes before the lists and before any request to Forgejo.
  for (const char* user : {"writer", "helper", "slot-1-bot", "tovan-bot"}) {
    Error refusal = auth->authorize("o/r", user);
    ASSERT_TRUE(refusal) << user;
    EXPECT_EQ(refusal.message(), "the Forgejo logins of the program's own accounts are not known yet");
  }
  EXPECT_EQ(forge.permissionChecks(), 0u);

  forgejoUp = true;
  EXPECT_TRUE(own->learn());
  EXPECT_EQ(asked["dispatcher-token"], 1);  // known logins are not asked again
  EXPECT_EQ(asked["slot-token"], 2);
  // Logins are kept in lower case: "Tovan-Bot" was reported but "tovan-bot" is stored, which is
  // why "Slot-1-Bot" is recognised below.
  EXPECT_EQ(own->logins(), (std::set<std::string>{"slot-1-bot", "tovan-bot"}));
  EXPECT_FALSE(auth->authorize("o/r", "writer"));
  EXPECT_FALSE(auth->authorize("o/r", "helper"));
  EXPECT_EQ(auth->authorize("o/r", "Slot-1-Bot").message(), "comments by the program's own accounts never command");
  EXPECT_EQ(auth->authorize("o/r", "tovan-bot").message(), "comments by the program's own accounts never command");
}

TEST_F(AuthorizationTest, MalformedNamesNeverReachAnApiPath) {
  auto auth = authorizer();
  // Each pair would bend the request path if it were inserted as it is: ".." climbs out of the
  // repository, an extra "/" adds a segment, and "?" starts a query.
  for (auto [repo, user] : std::vector<std::pair<std::string, std::string>>{
           {"o/r", "../../admin"}, {"o/r", "a b"}, {"o/r/x", "writer"}, {"../r", "writer"}, {"", "writer"},
           {"o/r", "x?y"}}) {
    EXPECT_TRUE(auth->authorize(repo, user)) << repo << " " << user;
  }
  // The names are rejected before a request is made, so the refusals above do not depend on what
  // Forgejo would answer.
  EXPECT_TRUE(forge.server.requests().empty());
}

TEST_F(AuthorizationTest, LooksUpTheLoginOfAToken) {
  // The route tells the two tokens apart by the Authorization header, so the test also covers how
  // the token is sent.
  forge.server.on("GET", "/api/v1/user", [](const tovan::testing::RecordedRequest& r) {
    if (r.header("Authorization") == "token good") return StandInResponse{200, {}, R"({"id":3,"login":"tovan-bot"})"};
    return StandInResponse{401, {}, R"({"message":"token is required"})"};
  });
  auto login = lookupForgejoLogin(forge.server.baseURL(), "good", *client);
  ASSERT_TRUE(login) << login.error().message();
  EXPECT_EQ(*login, "tovan-bot");
  auto refused = lookupForgejoLogin(forge.server.baseURL(), "bad-secret", *client);
  ASSERT_FALSE(refused);
  // The comparison covers the whole message: it has the status and Forgejo's reply, and the
  // rejected token does not appear in it.
  EXPECT_EQ(refused.error().message(), R"(Forgejo returned HTTP 401: {"message":"token is required"})");
}

// A refused command has no effect at all: no slot, no queue, no stop, no comment.
TEST_F(AuthorizationTest, RefusedCommentCommandsChangeNothing) {
  LogCapture log;
  forge.acceptComments("o/r", {42});
  forge.permission("o/r", "writer", "write");
  forge.permission("o/r", "reader", "read");
  StandInSlot slot("slot-1");
  DispatcherConfig config = configFor({slot.config()}, forge);
  CommanderPolicy policy;
  policy.ownLogins = {"tovan-bot"};
  // The helper returns a unique pointer to the concrete class; the configuration shares ownership
  // through the interface.
  config.authorizer = std::shared_ptr<CommandAuthorizer>(authorizer(policy));
  auto d = NewDispatcher(config);
  ServerResponse resp;

  // The acknowledgement quotes the intent; posted by the bot it must not command again.
  d->HandleWakeup(request("POST", commentEvent(42, "Picked up — /claude do it", "o/r", "tovan-bot").toJson()), resp);
  d->HandleWakeup(request("POST", commentEvent(42, "/claude do it", "o/r", "reader").toJson()), resp);
  // An ignored command is still answered with 200: the webhook was delivered properly, and the
  // refusal is a matter for the log.
  EXPECT_EQ(resp.status, 200);
  EXPECT_TRUE(slot.wakeups().empty());
  EXPECT_TRUE(queueOf(*d).empty());
  EXPECT_TRUE(forge.comments().empty());
  EXPECT_TRUE(log.has("dispatcher: ignoring /claude command from user=\"tovan-bot\" on repo=\"o/r\" issue=42: "
                      "comments by the program's own accounts never command"));
  EXPECT_TRUE(log.has("dispatcher: ignoring /claude command from user=\"reader\" on repo=\"o/r\" issue=42: "));

  // A permitted command occupies the slot, so that the refused stop below has something it could
  // have stopped.
  d->HandleWakeup(request("POST", commentEvent(42, "/claude do it", "o/r", "writer").toJson()), resp);
  ASSERT_TRUE(slotOf(*d, "slot-1").busy());
  forge.server.clear();
  d->HandleWakeup(request("POST", commentEvent(42, "/claude stop", "o/r", "reader").toJson()), resp);
  // Gives background work time to finish, so that a stop carried out late would still be caught by
  // the checks that follow.
  d->waitForBackgroundTasks();
  EXPECT_TRUE(slotOf(*d, "slot-1").busy());
  EXPECT_EQ(slot.wakeups().size(), 1u);
  EXPECT_TRUE(forge.comments().empty());

  // Comments without any command never ask Forgejo.
  const size_t checks = forge.permissionChecks();
  d->HandleWakeup(request("POST", commentEvent(42, "thanks!", "o/r", "someone").toJson()), resp);
  // "someone" has not been looked up before, so an unchanged count cannot be due to a cached
  // answer.
  EXPECT_EQ(forge.permissionChecks(), checks);
}

TEST(NoAuthorizerTest, RefusesEveryCommentCommand) {
  LogCapture log;
  StandInForgejo forge;
  StandInSlot slot("slot-1");
  DispatcherConfig config = configFor({slot.config()}, forge);
  // A missing authorizer means that nobody may command, not that everyone may; a configuration
  // that leaves it out stays closed.
  config.authorizer = nullptr;
  auto d = NewDispatcher(config);
  // Calls the comment handler directly, so the refusal is shown to come from there and not from
  // the HTTP entry point.
  d->handleIssueComment(commentEvent(42, "/claude go"));
  EXPECT_TRUE(slot.wakeups().empty());
  EXPECT_TRUE(log.has("no commenter is authorised"));
}

}  // namespace
}  // namespace tovan::dispatcher::test
