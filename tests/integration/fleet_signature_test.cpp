// Hops signed with the fleet secret, at the two receivers besides the relay:
// the dispatcher's /wakeup and the wakeup listener's /wakeup. A valid
// signature is accepted, a wrong or stale one refused with 401 and a log
// line, an unsigned request handled as before; the registration calls and
// the dispatcher's calls to slots carry the signature.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "core/file.h"

#include "core/hmac.h"
#include "core/time.h"
#include "dispatcher_fixture.h"
#include "identity/hop_signature.h"
#include "identity/slot_proof.h"
#include "support/loopback_call.h"
#include "support/run_binary.h"
#include "support/stand_in_relay.h"
#include "support/stand_in_server.h"

namespace tovan::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kFleet = "fleet-secret-for-tests";

// Whether a recorded request carries a valid signature of its body.
bool signedWithFleet(const RecordedRequest& r) {
  // An unsigned request has to return false here, because std::stoll throws on an empty string.
  const std::string ts = r.header("X-Tovan-Timestamp");
  if (ts.empty()) return false;
  const int64_t age = Time::now().unixSeconds() - std::stoll(ts);
  // The signed text is the timestamp, a dot and the body, so timestamp 1700000000 with body {}
  // gives "1700000000.{}". Computing it from the plain HMAC instead of signHop pins the header
  // format independently of the code that signs. A timestamp in the future fails, as does one 300
  // or more seconds old.
  return age >= 0 && age < 300 && r.header("X-Tovan-Signature") == "sha256=" + hmacSha256Hex(kFleet, ts + "." + r.body);
}

enum class Signing { Valid, WrongSecret, Stale, None };

// The body is complete before signing, since the signature covers it; changing it afterwards would
// turn a valid request into a refused one.
HttpRequest wakeupRequest(int port, const std::string& body, Signing signing) {
  HttpRequest request{"POST", "http://127.0.0.1:" + std::to_string(port) + "/wakeup",
                      {{"Content-Type", "application/json"}}, body};
  const int64_t now = Time::now().unixSeconds();
  switch (signing) {
    case Signing::Valid: signHop(request, kFleet, now); break;
    case Signing::WrongSecret: signHop(request, "not-the-fleet-secret", now); break;
    // The secret is right and only the age is wrong: 360 seconds, one minute past the five-minute
    // limit that the refusal names.
    case Signing::Stale: signHop(request, kFleet, now - 6 * 60); break;
    case Signing::None: break;
  }
  return request;
}

TEST(FleetSignatureTest, ListenerWakeupChecksTheSignatureAndItsRegistrationIsSigned) {
  TempDir home;
  StandInRelay relay;
  std::vector<RecordedRequest> registrations;
  std::mutex mu;
  // The relay may call this from another thread than the test's, so the list is written and read
  // under the same mutex.
  relay.onRequest([&](const RecordedRequest& r) {
    std::lock_guard lock(mu);
    registrations.push_back(r);
  });
  relay.start();
  const int port = unusedPort();
  RunOptions o;
  o.env = {{"HOME", home.str()}, {"TOVAN_CREDENTIALS_PATH", home.file("credentials.json")},
           {"TOVAN_FLEET_SECRET", kFleet}};
  auto listener = startTovan({"agent", "wakeup", "--relay", relay.baseURL(), "--all", "--port", std::to_string(port),
                              "--url", "http://127.0.0.1:" + std::to_string(port) + "/wakeup", "--log-file",
                              home.file("wakeup.log")},
                             o);
  ASSERT_TRUE(listener->waitForOutput("wakeup listener ready on :", 20s)) << listener->err();
  {
    // The lock ends with this block. Held until the end of the test, it would block the callback
    // when the listener deregisters during stop.
    std::lock_guard lock(mu);
    ASSERT_EQ(registrations.size(), 1u);
    EXPECT_TRUE(signedWithFleet(registrations[0])) << registrations[0].body;
  }

  HttpClient client(10s);
  struct Case {
    Signing signing;
    int status;
    std::string log;
  };
  const std::vector<Case> cases = {
      {Signing::Valid, 200, ""},
      {Signing::WrongSecret, 401, "refusing POST /wakeup from 127.0.0.1: bad signature"},
      {Signing::Stale, 401, "refusing POST /wakeup from 127.0.0.1: signature older than five minutes"},
      {Signing::None, 200, ""},
  };
  int n = 0;
  std::vector<std::string> accepted;
  for (const auto& c : cases) {
    // Each message gets its own number, m1 to m4 in the order of the cases, so the pending list
    // shows which requests were kept: the first and the last, but neither refused one.
    const std::string body = R"({"event":"broadcast","message":"m)" + std::to_string(++n) + R"("})";
    auto r = client.send(wakeupRequest(port, body, c.signing));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, c.status) << n << ": " << r->body;
    if (c.status == 200) accepted.push_back(body);
    if (!c.log.empty()) {
      EXPECT_TRUE(listener->waitForOutput(c.log)) << listener->err();
    }
  }
  // Only the accepted ones were buffered.
  auto pending = callLoopback(client, port, "GET", "/pending");
  ASSERT_TRUE(pending);
  EXPECT_NE(pending->body.find("\"m1\""), std::string::npos) << pending->body;
  EXPECT_EQ(pending->body.find("\"m2\""), std::string::npos) << pending->body;
  EXPECT_EQ(pending->body.find("\"m3\""), std::string::npos) << pending->body;
  EXPECT_NE(pending->body.find("\"m4\""), std::string::npos) << pending->body;

  // Deregistration at exit is signed too.
  listener->stop();
  std::lock_guard lock(mu);
  ASSERT_EQ(registrations.size(), 2u);
  EXPECT_EQ(registrations[1].method, "DELETE");
  EXPECT_TRUE(signedWithFleet(registrations[1]));
}

TEST(FleetSignatureTest, AgentRegisterSignsWithTheSecretFromItsFile) {
  TempDir home;
  StandInServer relay;
  relay.on("*", "/register", StandInServer::reply(200, "{}"));
  relay.start();
  std::filesystem::create_directories(home.file(".config/tovan"));
  // The newline belongs to the file and not to the secret: the signatures below are checked
  // against kFleet without it, so the command has to strip it. Mode 0600 matters as well, because
  // the same file with 0644 is refused further down.
  ASSERT_FALSE(writeFileAtomic(home.file(".config/tovan/fleet-secret"), std::string(kFleet) + "\n", 0600,
                               Durability::Buffered, nullptr, ModeRule::Exact));
  RunOptions o;
  // The variable is cleared so that the file under HOME is the source of the secret, even if the
  // environment running the tests sets one.
  o.env = {{"HOME", home.str()}, {"TOVAN_FLEET_SECRET", std::nullopt}};
  for (const char* verb : {"register", "deregister"}) {
    auto r = runTovan({"agent", verb, "--relay", relay.baseURL(), "--repo", "o/r", "--issue", "4", "--url",
                       "http://127.0.0.1:9/wakeup"},
                      o);
    EXPECT_EQ(r.exitCode, 0) << r.err;
  }
  auto got = relay.requestsTo("/register");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(signedWithFleet(got[0]));
  EXPECT_TRUE(signedWithFleet(got[1]));
  EXPECT_EQ(got[0].header("X-Tovan-Signature").find(kFleet), std::string::npos);

  // A secret file others may read is refused, and the secret is not shown.
  ASSERT_FALSE(writeFileAtomic(home.file(".config/tovan/fleet-secret"), kFleet, 0644, Durability::Buffered,
                               nullptr, ModeRule::Exact));
  auto r = runTovan({"agent", "register", "--relay", relay.baseURL(), "--repo", "o/r", "--issue", "4", "--url",
                     "http://127.0.0.1:9/wakeup"},
                    o);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("fleet-secret is readable or writable by group or others"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(kFleet), std::string::npos);
  // Still the two requests from the loop: the refused run stopped before it contacted the relay.
  EXPECT_EQ(relay.requestsTo("/register").size(), 2u);
}

using dispatcher_e2e::DispatcherE2E;
using dispatcher_e2e::SlotListener;

TEST_F(DispatcherE2E, FleetSignedWakeupRegistrationAndSlotCalls) {
  SlotListener slot("tovan-slot-1");
  auto dispatcher = startDispatcher(runArgs({&slot}), {{"TOVAN_FLEET_SECRET", kFleet}});
  auto registered = relay.requestsTo("/register");
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_TRUE(signedWithFleet(registered[0]));

  struct Case {
    Signing signing;
    int status;
    std::string log;
  };
  // Every case has a log line here, because handled events are logged with their branch. The
  // unsigned event is handled although a secret is set; only a signature that is present and wrong
  // leads to 401.
  const std::vector<Case> cases = {
      {Signing::Valid, 200, "action_run event repo=o/r branch=b1 "},
      {Signing::WrongSecret, 401, "dispatcher: refusing POST /wakeup from 127.0.0.1: bad signature"},
      {Signing::Stale, 401, "dispatcher: refusing POST /wakeup from 127.0.0.1: signature older than five minutes"},
      {Signing::None, 200, "action_run event repo=o/r branch=b4 "},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string body =
        R"({"event":"action_run","repo":"o/r","branch":"b)" + std::to_string(++n) + R"(","status":"success"})";
    auto r = client.send(wakeupRequest(port, body, c.signing));
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, c.status) << n << ": " << r->body;
    EXPECT_TRUE(dispatcher->waitForOutput(c.log)) << dispatcher->err();
  }
  // Refused events were never handled.
  EXPECT_EQ(dispatcher->err().find("branch=b2"), std::string::npos);
  // Absence proves something only because the loop has already waited for the line of b4, which
  // was sent after both refused events.
  EXPECT_EQ(dispatcher->err().find("branch=b3"), std::string::npos);

  // The dispatcher's calls to the slot are signed.
  auto b = call("POST", "/broadcast", R"({"event":"broadcast","message":"hello"})");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->status, 200) << b->body;
  slot.server.waitForRequests(1);
  ASSERT_FALSE(slot.server.requestsTo("/wakeup").empty());
  EXPECT_TRUE(signedWithFleet(slot.server.requestsTo("/wakeup")[0]));
  dispatcher->stop();
  // The earlier result is a snapshot from before the stop, so the list is fetched again to include
  // the deregistration.
  registered = relay.requestsTo("/register");
  ASSERT_EQ(registered.size(), 2u);
  EXPECT_EQ(registered[1].method, "DELETE");
  EXPECT_TRUE(signedWithFleet(registered[1]));
}

// With a fleet secret, a slot's listener must prove it holds the secret
// before it is sent a dispatch message with tokens; one that only answers
// with the right name (a process that took the port) gets nothing.
TEST_F(DispatcherE2E, OnlyAListenerThatProvesTheFleetSecretGetsTheTokens) {
  // The impostor comes first both in the arguments and by name, so a dispatcher that took the
  // first free slot would hand it the request. It keeps the fixture's ordinary /healthz answer,
  // without a proof.
  SlotListener impostor("a-impostor");
  SlotListener proven("b-proven");
  // The proof is computed from the secret, the challenge just received and the slot's name, so it
  // cannot be prepared before the dispatcher asks.
  proven.server.on("GET", "/healthz", [](const RecordedRequest& r) {
    const std::string challenge = r.header("X-Tovan-Challenge");
    return StandInResponse{200, {{"X-Tovan-Proof", slotProof(kFleet, challenge, "b-proven")}},
                           R"({"slot":"b-proven"})"};
  });
  forge.on("GET", "/api/v1/repos/o/r/collaborators/alice/permission",
           StandInServer::reply(200, R"({"permission":"write"})"));
  forge.on("POST", "/api/v1/repos/o/r/issues/42/comments", StandInServer::reply(201, R"({"id":9})"));
  listComment(42, "alice", "/claude fix it");
  auto args = runArgs({&impostor, &proven});
  // Each slot has a different token, so finding proven-token in the delivered body also shows that
  // the right one was chosen.
  for (const char* t : {"a-impostor=impostor-token", "b-proven=proven-token"}) {
    args.push_back("--slot-token");
    args.push_back(t);
  }
  auto dispatcher = startDispatcher(args, {{"TOVAN_FLEET_SECRET", kFleet}});
  auto answer = call("POST", "/wakeup", commentEvent(42, "/claude fix it"));
  ASSERT_TRUE(answer) << answer.error().message();
  EXPECT_EQ(answer->status, 200);
  auto got = proven.server.requestsTo("/wakeup");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_NE(got[0].body.find("proven-token"), std::string::npos);
  EXPECT_TRUE(impostor.server.requestsTo("/wakeup").empty());
  ASSERT_FALSE(impostor.server.requestsTo("/healthz").empty());
  // The impostor was asked, with a challenge of 64 characters, and then passed over. Without this
  // check the test would also pass if the dispatcher had simply tried the other slot first.
  EXPECT_EQ(impostor.server.requestsTo("/healthz")[0].header("X-Tovan-Challenge").size(), 64u);
  EXPECT_TRUE(dispatcher->waitForOutput("slot a-impostor identity check failed: identity not proven"))
      << dispatcher->err();
}

TEST(FleetSignatureTest, TheListenerAnswersTheChallengeOnlyWithTheSecret) {
  TempDir home;
  StandInRelay relay;
  relay.start();
  for (bool withSecret : {true, false}) {
    SCOPED_TRACE(withSecret ? "with the fleet secret" : "without");
    const int port = unusedPort();
    RunOptions o;
    o.env = {{"HOME", home.str()}, {"TOVAN_CREDENTIALS_PATH", home.file("credentials.json")},
             {"TOVAN_FLEET_SECRET", withSecret ? std::optional<std::string>(kFleet) : std::nullopt}};
    auto listener = startTovan({"agent", "wakeup", "--relay", relay.baseURL(), "--all", "--slot", "tovan-slot-3",
                                "--port", std::to_string(port), "--url",
                                "http://127.0.0.1:" + std::to_string(port) + "/wakeup", "--log-file",
                                home.file("wakeup.log")},
                               o);
    ASSERT_TRUE(listener->waitForOutput("wakeup listener ready on :", 20s)) << listener->err();
    HttpClient client(10s);
    const std::string challenge = newChallenge();
    HttpRequest request{"GET", "http://127.0.0.1:" + std::to_string(port) + "/healthz",
                        {{"X-Tovan-Challenge", challenge}}, ""};
    auto r = client.send(request);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status, 200);
    if (withSecret) {
      EXPECT_TRUE(proofMatches(kFleet, challenge, "tovan-slot-3", r->header("X-Tovan-Proof")));
      // The proof is bound to the slot's name: the same header value must fail for tovan-slot-4,
      // so one slot's answer cannot serve for another.
      EXPECT_FALSE(proofMatches(kFleet, challenge, "tovan-slot-4", r->header("X-Tovan-Proof")));
    } else {
      // Without a secret the listener still answers 200 and merely leaves the header out, so plain
      // health checks keep working.
      EXPECT_EQ(r->header("X-Tovan-Proof"), "");
    }
    // Stopped inside the loop because the next listener uses the same home directory and log file.
    listener->stop();
  }
}

}  // namespace
}  // namespace tovan::testing
