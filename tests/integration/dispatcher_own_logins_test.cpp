// `tovan dispatcher run` when Forgejo cannot tell the logins of the
// program's own tokens at start: every comment command is refused, the
// look-up is repeated until it succeeds, and from then on an own account's
// comment never commands while a writer's does.
#include <csignal>

#include "dispatcher_fixture.h"

namespace tovan::testing::dispatcher_e2e {
namespace {

TEST_F(DispatcherE2E, OwnLoginsAreLearntLaterAndCommandsWaitForThem) {
  SlotListener slot("slot-1");
  std::atomic<bool> forgejoKnowsUs{false};
  forge.on("GET", "/api/v1/user", [&](const RecordedRequest& r) {
    if (!forgejoKnowsUs) return StandInResponse{503, {}, "starting up\n"};
    const bool slotToken = r.header("Authorization") == "token slot-1-secret";
    return StandInResponse{200, {}, slotToken ? R"({"login":"slot-1-bot"})" : R"({"login":"tovan-bot"})"};
  });
  for (const char* user : {"alice", "slot-1-bot", "tovan-bot"}) {
    forge.on("GET", std::string("/api/v1/repos/o/r/collaborators/") + user + "/permission",
             StandInServer::reply(200, R"({"permission":"write"})"));
  }
  forge.on("POST", "/api/v1/repos/o/r/issues/42/comments", StandInServer::reply(201, R"({"id":9})"));
  listComment(42, "slot-1-bot", "Picked up — I'll get started on: /claude quoted intent");
  listComment(43, "alice", "/claude real work");

  auto args = runArgs({&slot});
  args.insert(args.end(), {"--slot-token", "slot-1=slot-1-secret"});
  auto dispatcher = startDispatcher(args, {{"TOVAN_TEST_OWN_LOGINS_RETRY", "100ms"}});
  EXPECT_NE(dispatcher->err().find("dispatcher: looking up the Forgejo login of the dispatcher failed: "
                                   "Forgejo returned HTTP 503: starting up"),
            std::string::npos)
      << dispatcher->err();
  EXPECT_NE(dispatcher->err().find("dispatcher: comment commands are refused until the logins of own accounts "
                                   "are known"),
            std::string::npos);

  // While unknown, not even a writer's command is acted on.
  auto answer = call("POST", "/wakeup", commentEvent(43, "/claude real work", "alice"));
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->status, 200);
  EXPECT_TRUE(slot.messages().empty());
  EXPECT_TRUE(dispatcher->waitForOutput("the Forgejo logins of the program's own accounts are not known yet"))
      << dispatcher->err();

  forgejoKnowsUs = true;
  ASSERT_TRUE(dispatcher->waitForOutput("dispatcher: comments by own accounts never command: slot-1-bot, tovan-bot"))
      << dispatcher->err();

  // The slot's own acknowledgement quoting a command never commands ...
  answer = call("POST", "/wakeup",
                commentEvent(42, "Picked up — I'll get started on: /claude quoted intent", "slot-1-bot"));
  ASSERT_TRUE(answer);
  EXPECT_TRUE(slot.messages().empty());
  EXPECT_TRUE(dispatcher->waitForOutput("comments by the program's own accounts never command"));
  // ... and the writer's command now goes through.
  answer = call("POST", "/wakeup", commentEvent(43, "/claude real work", "alice"));
  ASSERT_TRUE(answer);
  auto msgs = slot.messages();
  ASSERT_EQ(msgs.size(), 1u) << dispatcher->err();
  EXPECT_EQ(msgs[0]["intent"], "real work");

  RunResult result = dispatcher->stop(SIGTERM);
  EXPECT_EQ(result.exitCode, 0) << result.err;
  EXPECT_EQ(result.err.find("slot-1-secret"), std::string::npos);
}

}  // namespace
}  // namespace tovan::testing::dispatcher_e2e
