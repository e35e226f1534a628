// The relay registration body and the register/deregister call against a
// stand-in relay on loopback.
#include "identity/relay.h"

#include <optional>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "identity/relay_renewal.h"
#include "support/stand_in_server.h"

namespace tovan {
namespace {

using testing::StandInResponse;
using testing::StandInServer;

// Checks the JSON registration body, the HTTP calls that carry it, the reading of the relay's
// answer and the log line chosen for a renewal. The call tests talk to a local server made anew
// for each test: a test sets the reply for a route, calls relayCall or relayRegister, then looks
// at the result or at the requests the server recorded. A refusal by the relay begins with "relay
// returned", and transport failures are recognised by the absence of that text. The renewal log
// needs no server but carries a failure count from one step to the next.
TEST(AgentRegistrationTest, CompactInFieldOrderWithOmissions) {
  // The values are repo, issue, branch and url in that order; issue 0 and an empty branch are left
  // out of the JSON. The extra parentheses stop the macro from splitting its arguments at the
  // commas inside the braces.
  EXPECT_EQ((AgentRegistration{"owner/name", 0, "", "http://10.0.0.2:19999/wakeup"}.toJson()),
            R"({"repo":"owner/name","url":"http://10.0.0.2:19999/wakeup"})");
  EXPECT_EQ((AgentRegistration{"owner/name", 144, "", "http://h/wakeup"}.toJson()),
            R"({"repo":"owner/name","issue":144,"url":"http://h/wakeup"})");
  EXPECT_EQ((AgentRegistration{"owner/name", 0, "feature/x", "http://h/wakeup"}.toJson()),
            R"({"repo":"owner/name","branch":"feature/x","url":"http://h/wakeup"})");
  EXPECT_EQ((AgentRegistration{"o/n", 7, "main", "u"}.toJson()),
            R"({"repo":"o/n","issue":7,"branch":"main","url":"u"})");
  // Empty repo and url are still written; special characters are escaped.
  EXPECT_EQ((AgentRegistration{"", 0, "", ""}.toJson()), R"({"repo":"","url":""})");
  EXPECT_EQ((AgentRegistration{"a<b>&c", 0, "", "x"}.toJson()),
            R"({"repo":"a\u003cb\u003e\u0026c","url":"x"})");
}

class RelayCallTest : public ::testing::Test {
 protected:
  // Both routes are in place before the server starts. A test may replace a reply later, and the
  // change ends with the test because the fixture is built again for the next one.
  void SetUp() override {
    relay_.on("POST", "/register", StandInServer::reply(200, "{\"ok\":true}"));
    relay_.on("DELETE", "/register", StandInServer::reply(204));
    relay_.start();
  }
  std::string registerURL() const { return relay_.baseURL() + "/register"; }

  StandInServer relay_;
};

TEST_F(RelayCallTest, PostSendsTheRegistrationAsJson) {
  Error err = relayCall("POST", registerURL(), "owner/name", 42, "", "http://192.168.1.20:20001/wakeup");
  // An Error counts as true when something went wrong, so false is success.
  ASSERT_FALSE(err) << err.message();

  auto got = relay_.requests();
  // Exactly one request means that nothing was sent twice, and it makes reading got[0] valid.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].path, "/register");
  EXPECT_EQ(got[0].header("Content-Type"), "application/json");
  // header gives an empty string here, so the call sent no Authorization value.
  EXPECT_EQ(got[0].header("Authorization"), "");
  EXPECT_EQ(got[0].body, R"({"repo":"owner/name","issue":42,"url":"http://192.168.1.20:20001/wakeup"})");
}

TEST_F(RelayCallTest, DeleteCarriesTheSameBodyAnd204IsSuccess) {
  Error err = relayCall("DELETE", registerURL(), "owner/name", 0, "ci-branch", "http://h:19999/wakeup");
  ASSERT_FALSE(err) << err.message();

  auto got = relay_.requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "DELETE");
  EXPECT_EQ(got[0].header("Content-Type"), "application/json");
  // Issue 0 is left out and the branch is written, by the same rules as for POST. The relay gets
  // the whole registration in the body, as the path does not say which one to remove.
  EXPECT_EQ(got[0].body, R"({"repo":"owner/name","branch":"ci-branch","url":"http://h:19999/wakeup"})");
}

TEST_F(RelayCallTest, StatusesFrom300AreErrorsWithTheWholeBody) {
  struct Case {
    int status;
    std::string body;
  };
  // 300 is the lowest status that counts as an error, and the 299 reply after the loop is the
  // highest that does not. The 302 row shows that a redirect status is reported as an error too.
  const Case cases[] = {
      {404, "not found\n"},
      {500, "boom: {\"detail\": \"x\"}\nsecond line\n"},
      {302, ""},
      {300, "multiple"},
  };
  for (const auto& c : cases) {
    relay_.on("POST", "/register", StandInServer::reply(c.status, c.body, "text/plain"));
    Error err = relayCall("POST", registerURL(), "owner/name", 0, "", "http://h/wakeup");
    ASSERT_TRUE(err) << c.status;
    // The body is appended as received, with its line breaks; for the empty 302 body the message
    // ends in a colon and a space.
    EXPECT_EQ(err.message(), "relay returned HTTP " + std::to_string(c.status) + ": " + c.body);
  }

  relay_.on("POST", "/register", StandInServer::reply(299, "odd but fine"));
  EXPECT_FALSE(relayCall("POST", registerURL(), "owner/name", 0, "", "http://h/wakeup"));
}

TEST_F(RelayCallTest, UnreachableRelayAndBadURLAreTransportErrors) {
  const std::string down = "http://127.0.0.1:" + std::to_string(testing::unusedPort()) + "/register";
  Error err = relayCall("POST", down, "owner/name", 0, "", "http://h/wakeup");
  ASSERT_TRUE(err);
  // This text would mean that an HTTP answer had arrived, which cannot be when nothing listens on
  // the port.
  EXPECT_EQ(err.message().find("relay returned"), std::string::npos) << err.message();
  // The message has to contain the URL, so that a reader can tell which relay was out of reach.
  EXPECT_NE(err.message().find(down), std::string::npos) << err.message();

  // Text that is no URL comes back as an ordinary Error, so callers need no separate check before
  // the call.
  Error bad = relayCall("POST", "::not a url::", "owner/name", 0, "", "http://h/wakeup");
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad.message().find("relay returned"), std::string::npos) << bad.message();
}

TEST_F(RelayCallTest, OptionalTimeoutBoundsTheWait) {
  // The server takes the request but holds back its answer until release is called, so only the
  // timeout can end the call.
  relay_.on("POST", "/register", relay_.hang());
  // A steady clock keeps the measured wait free of changes to the system time.
  const auto start = std::chrono::steady_clock::now();
  Error err = relayCall("POST", registerURL(), "owner/name", 0, "", "http://h/wakeup",
                        std::chrono::milliseconds(200));
  const auto waited = std::chrono::steady_clock::now() - start;
  // The held request is let go before the assertions, since a failing ASSERT would leave the test
  // at once and skip this step.
  relay_.release();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().find("relay returned"), std::string::npos) << err.message();
  // The limit is far above the 200 milliseconds asked for, which leaves room for a slow machine
  // while still catching a call that ignores its timeout.
  EXPECT_LT(waited, std::chrono::seconds(5));
}

// What the relay did with an accepted registration, as its answer says; a
// relay that says nothing (an older one) is Unknown, and a refusal an error.
TEST_F(RelayCallTest, RegisterTellsWhatTheRelayDid) {
  // An accepted status with an answer that cannot be used gives Unknown, not an error: a missing
  // key, an empty body, a number or an unfamiliar word. The first two rows take their text from
  // relayRegistrationAnswer, so writing and reading are checked against each other.
  struct Case {
    int status;
    std::string answer;
    std::optional<RelayRegistration> want;  // nullopt: an error
  } cases[] = {
      {200, relayRegistrationAnswer(RelayRegistration::Added), RelayRegistration::Added},
      {200, relayRegistrationAnswer(RelayRegistration::Renewed), RelayRegistration::Renewed},
      {200, "{}", RelayRegistration::Unknown},
      {200, "", RelayRegistration::Unknown},
      {200, R"({"registration":7})", RelayRegistration::Unknown},
      {201, R"({"registration":"something else"})", RelayRegistration::Unknown},
      {503, "too many registrations\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    relay_.on("POST", "/register", StandInServer::reply(c.status, c.answer));
    auto got = relayRegister(registerURL(), "owner/name", 0, "", "http://h/wakeup", std::chrono::seconds(10), "");
    if (!c.want) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "relay returned HTTP 503: too many registrations\n");
      // There is no expected value in this row, so the code below must not read *c.want.
      continue;
    }
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, *c.want);
  }
}

// Routine renewals are debug; what changed is info, once.
TEST(RenewalLogTest, OnlyRenewalsThatChangedSomethingAreInfo) {
  // One object serves all the steps, so their order matters: a count that was not cleared would
  // show up in the next message.
  RenewalLog renewals;
  struct Step {
    int failuresBefore;
    RelayRegistration answer;
    LogLevel level;
    std::string message;
  } steps[] = {
      {0, RelayRegistration::Renewed, LogLevel::Debug, "relay registration refreshed"},
      {0, RelayRegistration::Unknown, LogLevel::Debug, "relay registration refreshed"},
      {1, RelayRegistration::Renewed, LogLevel::Info, "relay registration refreshed after 1 failed renewal"},
      {0, RelayRegistration::Renewed, LogLevel::Debug, "relay registration refreshed"},
      {3, RelayRegistration::Unknown, LogLevel::Info, "relay registration refreshed after 3 failed renewals"},
      {0, RelayRegistration::Added, LogLevel::Info,
       "relay registration restored: the relay no longer had it (it lost its registrations, or this one expired)"},
      {2, RelayRegistration::Added, LogLevel::Info,
       "relay registration restored after 2 failed renewals: the relay no longer had it (it lost its "
       "registrations, or this one expired)"},
      {0, RelayRegistration::Renewed, LogLevel::Debug, "relay registration refreshed"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.message);
    // Each failed() call raises the count and accepted() reports and clears it. Three failures
    // give "after 3 failed renewals", and the Added step that follows has no count in its message.
    // Added is Info even without failures, because the registration had been lost.
    for (int i = 0; i < step.failuresBefore; ++i) renewals.failed();
    auto line = renewals.accepted(step.answer);
    EXPECT_EQ(line.level, step.level);
    EXPECT_EQ(line.message, step.message);
  }
}

}  // namespace
}  // namespace tovan
