// One identity per slot: every Forgejo command an agent runs inside a
// tovan-slot-N worktree speaks with the slot's saved token, before
// FORGEJO_TOKEN and tea; outside a slot the old order stands.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "forgejo_fixture.h"

namespace tovan::testing {
namespace {

class SlotIdentityTest : public ForgejoCommandTest {
 protected:
  SlotIdentityTest() {
    slot = home.file("tovan-slot-2");
    git({"clone", "-q", checkout, slot});
    git({"-C", slot, "remote", "set-url", "origin", "https://forge.example/owner/name.git"});
    forge.onPrefix("*", "/api/v1/", StandInServer::reply(200, "[]"));
  }

  // The Authorization header of the command's first request, or the last
  // error line when it made none.
  std::string identityOf(const std::vector<std::string>& args, const std::string& cwd) {
    forge.clear();
    forge.onPrefix("*", "/api/v1/", StandInServer::reply(200, "[]"));
    RunResult r = run(args, std::nullopt, cwd);
    auto got = forge.requests();
    if (got.empty()) return "error: " + lastErrorLine(r);
    return got[0].header("Authorization");
  }

  std::string slot;
};

const std::vector<std::vector<std::string>> kCommands = {
    {"comment", "5", "--body", "hi"},
    {"issue", "view", "5"},
    {"ci", "logs", "--repo", "owner/name"},
    {"ci", "workflow", "list", "--repo", "owner/name"},
    {"pr", "list"},
};

TEST_F(SlotIdentityTest, TheSlotsSavedTokenGoesFirstInsideItsWorktreeOnly) {
  writeFile(home.file("credentials.json"),
            R"({"tovan-slot-2": {"forgejo_token": "slot-two", "forgejo_username": "bot2"}})");
  for (const auto& args : kCommands) {
    SCOPED_TRACE(args[0] + " " + args[1]);
    EXPECT_EQ(identityOf(args, slot), "token slot-two");
    EXPECT_EQ(identityOf(args, checkout), std::string("token ") + kEnvToken);
  }
}

TEST_F(SlotIdentityTest, ASlotWithoutSavedTokenFallsBackAndWithNothingNamesTheProvisioning) {
  // The error says which of the three is the case: no file, no entry for
  // the slot, or an entry without a Forgejo token.
  const std::string path = home.file("credentials.json");
  struct Case {
    const char* file;  // nullptr: no credentials file
    std::string gap;
  };
  const Case cases[] = {
      {nullptr, "there is no credentials file " + path},
      {R"({"tovan-slot-1": {"forgejo_token": "another-slot"}})", "the credentials file " + path + " has no entry for it"},
      {R"({"tovan-slot-2": {"matrix_token": "chat-only"}})",
       "its entry in credentials.json (" + path + ") has no forgejo_token"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(path);
    if (c.file != nullptr) writeFile(path, c.file);
    const std::string missing = "error: no Forgejo token found for slot tovan-slot-2: " + c.gap +
                                "; run 'tovan forgejo provision --slot tovan-slot-2 --save', set FORGEJO_TOKEN, or "
                                "configure tea";
    for (const auto& args : kCommands) {
      SCOPED_TRACE(args[0] + " " + args[1] + ": " + c.gap);
      env["FORGEJO_TOKEN"] = kEnvToken;
      EXPECT_EQ(identityOf(args, slot), std::string("token ") + kEnvToken);
      env["FORGEJO_TOKEN"] = std::nullopt;
      EXPECT_EQ(identityOf(args, slot), missing);
    }
  }
  // Outside a slot the messages stay as they were.
  EXPECT_EQ(identityOf({"comment", "5", "--body", "hi"}, checkout),
            "error: no token found; set FORGEJO_TOKEN or configure tea");
  EXPECT_EQ(identityOf({"pr", "list"}, checkout),
            "error: no Forgejo token found; set FORGEJO_TOKEN, run 'tovan forgejo provision --save', or configure "
            "tea");
}

}  // namespace
}  // namespace tovan::testing
