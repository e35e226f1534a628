// Signing a hop and the receiver's verdict on it.
#include "identity/hop_signature.h"

#include <functional>

#include <gtest/gtest.h>

namespace tovan {
namespace {

// Signs sample requests, turns them into what a receiver would see, and checks the verdict on each
// and the 401 refusal. signedAt and signedWithDelivery build the signed request, received copies
// it into a server request, and the tests alter that copy so that it no longer matches its
// signature. The time is passed to signHop and verifyHop as a fixed number, which makes signatures
// and the limits of the age window repeatable. refuseBadHop is given no time, so its test uses
// requests whose verdict does not depend on the clock.
constexpr int64_t kNow = 1700000000;

// Method, headers and body are carried over unchanged, since the signature covers the body and
// travels in the headers. The path is fixed to match the URLs used here, and the peer address is
// what the refusal test looks for.
ServerRequest received(const HttpRequest& sent) {
  ServerRequest r;
  r.method = sent.method;
  r.path = "/wakeup";
  r.remoteAddr = "192.0.2.7";
  r.headers = sent.headers;
  r.body = sent.body;
  return r;
}

// An empty secret makes signHop add no headers, which is how the tests get an unsigned hop.
HttpRequest signedAt(int64_t when, std::string_view secret = "fleet") {
  HttpRequest request{"POST", "http://h/wakeup", {{"Content-Type", "application/json"}}, R"({"a":1})"};
  signHop(request, secret, when);
  return request;
}

TEST(HopSignatureTest, HeadersHoldTheTimestampAndTheHmacOfTimestampDotBody) {
  HttpRequest request = signedAt(kNow);
  auto r = received(request);
  EXPECT_EQ(r.header("X-Tovan-Timestamp"), "1700000000");
  // HMAC-SHA256("fleet", "1700000000.{\"a\":1}"), computed apart.
  EXPECT_EQ(r.header("X-Tovan-Signature"),
            "sha256=f24d0450002cbc7e3b382865296eec266008a7f893aeb676db009e10ba02932a");
}

TEST(HopSignatureTest, NoSecretNoHeaders) {
  HttpRequest request = signedAt(kNow, "");
  // The one header left is Content-Type, which was there before signing.
  EXPECT_EQ(request.headers.size(), 1u);
}

TEST(HopSignatureTest, Verdicts) {
  struct Case {
    std::string what;
    ServerRequest request;
    std::string secret;
    HopVerdict verdict;
  };
  auto tampered = received(signedAt(kNow));
  // The signature header still belongs to {"a":1}, so the new body no longer fits it.
  tampered.body = R"({"a":2})";
  auto otherTime = received(signedAt(kNow));
  for (auto& h : otherTime.headers) {
    // One second is far inside the age window, so Bad here comes from the signature, which covers
    // the timestamp, and not from age.
    if (h.name == "X-Tovan-Timestamp") h.value = std::to_string(kNow - 1);
  }
  auto noTimestamp = received(signedAt(kNow));
  // Losing one of the two signing headers is Bad; a hop counts as Unsigned when both are absent.
  std::erase_if(noTimestamp.headers, [](const HttpHeader& h) { return h.name == "X-Tovan-Timestamp"; });
  auto noSignature = received(signedAt(kNow));
  std::erase_if(noSignature.headers, [](const HttpHeader& h) { return h.name == "X-Tovan-Signature"; });
  auto junkTimestamp = received(signedAt(kNow));
  for (auto& h : junkTimestamp.headers) {
    // Read as a floating-point number, 17e8 equals kNow, yet the row expects it to be refused.
    if (h.name == "X-Tovan-Timestamp") h.value = "17e8";
  }
  // The window is 300 seconds: a hop from kNow - 300 is still Valid, while 301 seconds off in
  // either direction is Stale. A receiver with an empty secret reports Unsigned even when the hop
  // carries a signature.
  const std::vector<Case> cases = {
      {"valid", received(signedAt(kNow)), "fleet", HopVerdict::Valid},
      {"five minutes old", received(signedAt(kNow - 300)), "fleet", HopVerdict::Valid},
      {"older than five minutes", received(signedAt(kNow - 301)), "fleet", HopVerdict::Stale},
      {"from more than five minutes ahead", received(signedAt(kNow + 301)), "fleet", HopVerdict::Stale},
      {"another secret", received(signedAt(kNow, "other")), "fleet", HopVerdict::Bad},
      {"a changed body", tampered, "fleet", HopVerdict::Bad},
      {"a changed timestamp", otherTime, "fleet", HopVerdict::Bad},
      {"no timestamp", noTimestamp, "fleet", HopVerdict::Bad},
      {"no signature", noSignature, "fleet", HopVerdict::Bad},
      {"a timestamp that is no integer", junkTimestamp, "fleet", HopVerdict::Bad},
      {"unsigned", received(signedAt(kNow, "")), "fleet", HopVerdict::Unsigned},
      {"a receiver without the secret", received(signedAt(kNow, "other")), "", HopVerdict::Unsigned},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(verifyHop(c.request, c.secret, kNow), c.verdict);
  }
}

HttpRequest signedWithDelivery(std::string id) {
  HttpRequest request{"POST", "http://h/wakeup", {{"Content-Type", "application/json"}}, R"({"a":1})"};
  // The id has to be in the headers before signHop runs, because the signature takes it in between
  // the timestamp and the body.
  request.headers.push_back({"X-Tovan-Delivery", std::move(id)});
  signHop(request, "fleet", kNow);
  return request;
}

TEST(HopSignatureTest, TheDeliveryIdIsSignedWithTheBody) {
  auto r = received(signedWithDelivery("d-1:42"));
  // HMAC-SHA256("fleet", "1700000000.d-1:42.{\"a\":1}"), computed apart.
  EXPECT_EQ(r.header("X-Tovan-Signature"),
            "sha256=69273e9c3f807cbd511c6573b8866bc017c287d27ee8576499b8ac72636fdab1");
  EXPECT_EQ(verifyHop(r, "fleet", kNow), HopVerdict::Valid);

  struct Case {
    std::string what;
    std::function<void(ServerRequest&)> change;
  };
  // With another id the signed text would start "1700000000.d-2:42."; with none it would go back
  // to timestamp and body alone. Neither matches the signature made for d-1:42.
  const std::vector<Case> cases = {
      {"another id", [](ServerRequest& q) { for (auto& h : q.headers) if (h.name == "X-Tovan-Delivery") h.value = "d-2:42"; }},
      {"the id removed", [](ServerRequest& q) {
         std::erase_if(q.headers, [](const HttpHeader& h) { return h.name == "X-Tovan-Delivery"; });
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each change works on a fresh copy, so the case that removes the id does not start from an
    // already altered request.
    auto changed = r;
    c.change(changed);
    EXPECT_EQ(verifyHop(changed, "fleet", kNow), HopVerdict::Bad);
  }
  // An id added to a hop signed without one.
  auto added = received(signedAt(kNow));
  // The signature was made without an id, so adding one afterwards changes the text that is
  // checked.
  added.headers.push_back({"X-Tovan-Delivery", "d-1"});
  EXPECT_EQ(verifyHop(added, "fleet", kNow), HopVerdict::Bad);
}

TEST(HopSignatureTest, DeliveryIdSyntax) {
  for (const char* ok : {"a", "relay:7f3a-12.0_x", "0123456789"}) {
    EXPECT_TRUE(isValidDeliveryId(ok)) << ok;
  }
  // The length limit is inclusive: kMaxDeliveryIdLength characters pass and one more fails.
  EXPECT_TRUE(isValidDeliveryId(std::string(kMaxDeliveryIdLength, 'x')));
  for (const std::string& bad : {std::string(), std::string(kMaxDeliveryIdLength + 1, 'x'), std::string("a b"),
                                std::string("a/b"), std::string("\xc3\xa9")}) {
    EXPECT_FALSE(isValidDeliveryId(bad)) << bad;
  }
  // A signed hop whose id breaks the syntax is Bad, whatever its signature.
  EXPECT_EQ(verifyHop(received(signedWithDelivery("a b")), "fleet", kNow), HopVerdict::Bad);
}

TEST(HopSignatureTest, RefusalAnswers401AndNamesThePeerNotTheSignature) {
  auto request = received(signedAt(kNow, "other"));  // bad at any time
  ServerResponse response;
  HopVerdict verdict{};
  // The fixed signing time is long past by the real clock, so getting Bad and not Stale means that
  // the signature is judged before the age.
  const std::string line = refuseBadHop(request, response, "fleet", &verdict);
  EXPECT_EQ(verdict, HopVerdict::Bad);
  EXPECT_EQ(response.status, 401);
  EXPECT_NE(line.find("192.0.2.7"), std::string::npos);
  // The returned line is searched for the signature the peer sent, which must not be repeated
  // there.
  EXPECT_EQ(line.find(request.header("X-Tovan-Signature")), std::string::npos);

  ServerResponse untouched;
  // An empty line means there was no refusal. The response keeps its default status, but the
  // verdict is still written: it held Bad from the call above.
  EXPECT_EQ(refuseBadHop(received(signedAt(kNow, "")), untouched, "fleet", &verdict), "");
  EXPECT_EQ(verdict, HopVerdict::Unsigned);
  EXPECT_EQ(untouched.status, 200);
}

}  // namespace
}  // namespace tovan
