// The listener identity check against listeners on loopback that answer
// with a name and a proof of their choosing.
#include "identity/slot_identity_check.h"

#include <gtest/gtest.h>

#include "support/proving_listener.h"

namespace tovan {
namespace {

using testing::ProvingListener;
using testing::StandInServer;

// Runs checkSlotIdentity against several local listeners and checks that each kind of failure gets
// its own outcome. The expected name is tovan-slot-1 throughout, while the listeners differ in
// name, in secret or in whether they answer properly. The name is judged before the proof, so a
// listener with the right secret but another name is Misnamed.
TEST(SlotIdentityCheckTest, TellsNoAnswerAnotherNameAndAnotherSecretApart) {
  ProvingListener right("tovan-slot-1", "s"), misnamed("tovan-slot-2", "s"), otherSecret("tovan-slot-1", "t"),
      noSecret("tovan-slot-1", ""), unnamed("", "s");
  StandInServer broken;
  // The server can be reached but answers 503, which keeps BadStatus apart from Unreachable.
  broken.on("GET", "/healthz", StandInServer::reply(503, "down"));
  broken.start();
  // Nothing listens on this port, so the connection itself fails.
  const std::string closed = "http://127.0.0.1:" + std::to_string(testing::unusedPort());
  struct Case {
    std::string url;
    std::string secret;
    SlotIdentityOutcome outcome;
    std::string reported;
  } cases[] = {
      {right.baseURL(), "s", SlotIdentityOutcome::Proven, "tovan-slot-1"},
      {misnamed.baseURL(), "s", SlotIdentityOutcome::Misnamed, "tovan-slot-2"},
      {otherSecret.baseURL(), "s", SlotIdentityOutcome::WrongSecret, "tovan-slot-1"},
      {noSecret.baseURL(), "s", SlotIdentityOutcome::NoProof, "tovan-slot-1"},
      {unnamed.baseURL(), "s", SlotIdentityOutcome::Misnamed, ""},
      {broken.baseURL(), "s", SlotIdentityOutcome::BadStatus, ""},
      {closed, "s", SlotIdentityOutcome::Unreachable, ""},
      // Without a fleet secret only the name counts; no name passes.
      {otherSecret.baseURL(), "", SlotIdentityOutcome::Proven, "tovan-slot-1"},
      {misnamed.baseURL(), "", SlotIdentityOutcome::Misnamed, "tovan-slot-2"},
      {unnamed.baseURL(), "", SlotIdentityOutcome::Proven, ""},
  };
  HttpClient client(std::chrono::seconds(5));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " secret=" + c.secret);
    SlotIdentity id = checkSlotIdentity(client, c.url, "tovan-slot-1", c.secret);
    EXPECT_EQ(id.outcome, c.outcome) << id.word();
    EXPECT_EQ(id.reportedName, c.reported);
    // The two results must agree: error is empty exactly when the outcome is Proven.
    EXPECT_EQ(id.proven(), !id.error("tovan-slot-1"));
  }
}

}  // namespace
}  // namespace tovan
