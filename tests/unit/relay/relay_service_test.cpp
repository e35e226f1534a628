// The relay's handlers driven directly: who may list registrations, and a
// delivery's signature checked before its body is looked at.
#include "relay/relay_service.h"

#include <gtest/gtest.h>

#include "core/hmac.h"
#include "identity/hop_signature.h"

namespace tovan::relay {
namespace {

// Drives the service's handlers as plain function calls over a real table and outbox, with no
// socket involved. Access control is a separate step here: a test sees its verdict only by calling
// access()->check itself, and a handler called directly runs without it. The service is declared
// last because its constructor takes the table and the outbox, and members are built in
// declaration order.
class RelayServiceTest : public ::testing::Test {
 protected:
  // Headers stay empty, so a request from here is unsigned until the test sets them.
  ServerRequest request(std::string method, std::string path, std::string remote, std::string body = "") {
    ServerRequest r;
    r.method = std::move(method);
    r.path = std::move(path);
    r.remoteAddr = std::move(remote);
    r.body = std::move(body);
    return r;
  }
  RegistrationTable table{""};
  // The outbox and the service both read a clock fixed at 1000, which keeps the timestamps in the
  // listing exact.
  Outbox outbox{OutboxSettings{.workers = 1}, "", "fleet", [] { return int64_t{1000}; }};
  RelayService service{ServiceConfig{"hook-secret", "fleet", false}, table, outbox, [] { return int64_t{1000}; }};
};

TEST_F(RelayServiceTest, RegistrationsAreListedToLoopbackOnly) {
  table.add(AgentRegistration{"o/r", 3, "", "http://10.0.0.5:20001/wakeup"}, 1000);
  // The middle address is an IPv4 caller in IPv6-mapped form, as a dual-stack socket reports it.
  // It has to be judged by the IPv4 address inside, here as remote and in the next loop as
  // loopback.
  for (const char* far : {"192.0.2.9", "::ffff:192.0.2.9", "2001:db8::9"}) {
    auto verdict = service.access()->check(request("GET", "/registrations", far));
    EXPECT_FALSE(verdict.admitted) << far;
    EXPECT_EQ(verdict.status, 403);
    EXPECT_EQ(verdict.refusal, "the registrations listing is only accepted from loopback");
  }
  for (const char* near : {"127.0.0.1", "::1", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(service.access()->check(request("GET", "/registrations", near)).admitted) << near;
  }
  // Forgejo and the listeners reach the other endpoints from anywhere; their
  // signatures are checked by the handlers.
  for (const char* path : {"/hooks/forgejo", "/register", "/healthz"}) {
    EXPECT_TRUE(service.access()->check(request("POST", path, "192.0.2.9")).admitted) << path;
  }
  ServerResponse near;
  service.HandleRegistrations(request("GET", "/registrations", "127.0.0.1"), near);
  EXPECT_EQ(near.status, 200);
  // The comparison is byte for byte, so field order and the final newline count. Second 1000 is 16
  // min 40 s after the epoch, and the expiry at 31 min 40 s is 900 seconds later.
  EXPECT_EQ(near.body,
            R"([{"repo":"o/r","issue":3,"url":"http://10.0.0.5:20001/wakeup","renewed_at":"1970-01-01T00:16:40Z",)"
            R"("expires_at":"1970-01-01T00:31:40Z","outbox_depth":0,"outbox_dropped":0}])"
            "\n");
}

TEST_F(RelayServiceTest, TheSignatureIsCheckedBeforeTheBody) {
  // Not JSON: with a wrong signature the answer is 401, with a right one 400.
  const std::string body = "{not json";
  auto bad = request("POST", "/hooks/forgejo", "192.0.2.9", body);
  // Both requests carry the same body and differ only in the HMAC key. If the body were parsed
  // first, this one would also get 400 rather than 401.
  bad.headers = {{"X-Forgejo-Event", "issue_comment"}, {"X-Forgejo-Signature", hmacSha256Hex("guess", body)}};
  ServerResponse refused;
  service.HandleForgejo(bad, refused);
  EXPECT_EQ(refused.status, 401);
  auto good = request("POST", "/hooks/forgejo", "192.0.2.9", body);
  good.headers = {{"X-Forgejo-Event", "issue_comment"}, {"X-Forgejo-Signature", hmacSha256Hex("hook-secret", body)}};
  ServerResponse unreadable;
  service.HandleForgejo(good, unreadable);
  EXPECT_EQ(unreadable.status, 400);
}

TEST_F(RelayServiceTest, WrongMethodsAre405) {
  // None of these requests is signed, so a 405 from the first two also shows that the method is
  // checked before the signature.
  for (auto [method, path] : {std::pair{"GET", "/hooks/forgejo"}, std::pair{"PUT", "/register"}, std::pair{"POST", "/registrations"}}) {
    ServerResponse r;
    auto q = request(method, path, "127.0.0.1");
    // The pairs hold char pointers; wrapping one in std::string compares the text rather than the
    // addresses.
    if (std::string(path) == "/hooks/forgejo") service.HandleForgejo(q, r);
    if (std::string(path) == "/register") service.HandleRegister(q, r);
    if (std::string(path) == "/registrations") service.HandleRegistrations(q, r);
    EXPECT_EQ(r.status, 405) << method << " " << path;
  }
}

}  // namespace
}  // namespace tovan::relay

namespace tovan::relay {
namespace {

// GET /fleet-check as the access table and the handler answer it together.
TEST(RelayFleetCheckTest, AnswersWhetherTheCallerSignsWithTheFleetSecret) {
  // Each row pairs the relay's secret with the caller's. With no relay secret the answer is 200
  // whether or not the caller signs, and only the body, "none" instead of "match", tells that
  // apart from a real match.
  struct Case {
    std::string relaySecret;
    std::string callerSecret;  // empty: unsigned
    int status;
    std::string body;
  } cases[] = {
      {"fleet", "fleet", 200, "{\"fleet_secret\":\"match\"}\n"},
      {"fleet", "other", 401, std::string(kBadSignature) + "\n"},
      {"fleet", "", 401, "not signed with the fleet secret\n"},
      {"", "fleet", 200, "{\"fleet_secret\":\"none\"}\n"},
      {"", "", 200, "{\"fleet_secret\":\"none\"}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.relaySecret + "/" + c.callerSecret);
    RegistrationTable table{""};
    Outbox outbox{OutboxSettings{.workers = 1}, "", c.relaySecret, [] { return int64_t{1000}; }};
    // The last setting is true only in the rows where the relay has no fleet secret.
    RelayService service{ServiceConfig{"hook-secret", c.relaySecret, c.relaySecret.empty()}, table, outbox,
                         [] { return int64_t{1000}; }};
    HttpRequest signedRequest;
    signHop(signedRequest, c.callerSecret);
    ServerRequest request;
    request.method = "GET";
    request.path = "/fleet-check";
    request.remoteAddr = "192.0.2.7";
    // signHop works on an outgoing HttpRequest, so its headers are carried over to the incoming
    // request by hand.
    request.headers = signedRequest.headers;
    ServerResponse response;
    // The handler runs only once the access table admits the caller. A refusal from either ends up
    // in the same response, so the rows don't depend on which of the two refused.
    AccessVerdict verdict = service.access()->check(request);
    if (!verdict.admitted) {
      response.text(verdict.status, verdict.refusal);
    } else {
      service.HandleFleetCheck(request, response);
    }
    EXPECT_EQ(response.status, c.status);
    EXPECT_EQ(response.body, c.body);
  }
}

}  // namespace
}  // namespace tovan::relay
