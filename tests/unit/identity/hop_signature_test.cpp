// Signing a hop and the receiver's verdict on it.
#include "identity/hop_signature.h"

#include <gtest/gtest.h>

namespace tovan {
namespace {

// A fixed time passed to both signing and verifying makes the age limits exact to the second,
// whatever the real clock says.
constexpr int64_t kNow = 1700000000;

// Turns an outgoing request into what the receiver would see. Method, headers and body are carried
// over, so tests can alter the copy after signing; path and peer address are fixed.
ServerRequest received(const HttpRequest& sent) {
  ServerRequest r;
  r.method = sent.method;
  r.path = "/wakeup";
  r.remoteAddr = "192.0.2.7";
  r.headers = sent.headers;
  r.body = sent.body;
  return r;
}

HttpRequest signedAt(int64_t when, std::string_view secret = "fleet") {
  HttpRequest request{"POST", "http://h/wakeup", {{"Content-Type", "application/json"}}, R"({"a":1})"};
  // The body has to be complete before this call, because the signature covers it.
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
  // The one header left is Content-Type: an empty secret makes signHop add nothing.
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
  tampered.body = R"({"a":2})";
  auto otherTime = received(signedAt(kNow));
  for (auto& h : otherTime.headers) {
    // One second off is well inside the age limit, so the expected Bad can come only from the
    // signature no longer matching the timestamp.
    if (h.name == "X-Tovan-Timestamp") h.value = std::to_string(kNow - 1);
  }
  auto noTimestamp = received(signedAt(kNow));
  // Dropping just one of the two headers gives Bad; Unsigned is expected when neither was sent.
  std::erase_if(noTimestamp.headers, [](const HttpHeader& h) { return h.name == "X-Tovan-Timestamp"; });
  auto noSignature = received(signedAt(kNow));
  std::erase_if(noSignature.headers, [](const HttpHeader& h) { return h.name == "X-Tovan-Signature"; });
  auto junkTimestamp = received(signedAt(kNow));
  for (auto& h : junkTimestamp.headers) {
    // As a floating-point number 17e8 equals kNow, so a lenient parser would read it as a fresh
    // timestamp.
    if (h.name == "X-Tovan-Timestamp") h.value = "17e8";
  }
  // The age limit includes its end point: 300 seconds old is Valid and 301 is Stale, as is 301
  // seconds ahead. The last row shows that Unsigned also covers a signed hop whose receiver has no
  // secret, so it means that nothing was verified, not that the headers were absent.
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

TEST(HopSignatureTest, RefusalAnswers401AndNamesThePeerNotTheSignature) {
  auto request = received(signedAt(kNow, "other"));  // bad at any time
  ServerResponse response;
  HopVerdict verdict{};
  // No time is passed here, unlike verifyHop. Against a real clock kNow is long out of date, so
  // expecting Bad and not Stale requires a signature mismatch to outrank age.
  const std::string line = refuseBadHop(request, response, "fleet", &verdict);
  EXPECT_EQ(verdict, HopVerdict::Bad);
  EXPECT_EQ(response.status, 401);
  EXPECT_NE(line.find("192.0.2.7"), std::string::npos);
  EXPECT_EQ(line.find(request.header("X-Tovan-Signature")), std::string::npos);

  ServerResponse untouched;
  // An unsigned hop is not refused: the returned line is empty and the response keeps its initial
  // status of 200. The caller learns of it only through verdict, which is written on this path
  // too.
  EXPECT_EQ(refuseBadHop(received(signedAt(kNow, "")), untouched, "fleet", &verdict), "");
  EXPECT_EQ(verdict, HopVerdict::Unsigned);
  EXPECT_EQ(untouched.status, 200);
}

}  // namespace
}  // namespace tovan
