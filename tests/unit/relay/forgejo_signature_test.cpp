// Which header carries Forgejo's signature, and its check against the body.
#include "relay/forgejo_signature.h"

#include <gtest/gtest.h>

#include "support/webhook_samples.h"

namespace tovan::relay {
namespace {

using namespace tovan::testing;

// A request is built from chosen headers, deliverySignature picks the signature out of it, and
// signatureMatches checks that against the secret and the body. The recorded samples prove the
// match with complete headers, and the table then removes or alters one thing at a time. The body
// is signed as raw bytes, so it has to be passed on unchanged.
ServerRequest requestWith(const std::vector<HttpHeader>& headers, std::string body) {
  ServerRequest r;
  r.method = "POST";
  r.headers = headers;
  r.body = std::move(body);
  return r;
}

// Keeps the order of the recorded headers and compares names exactly, so a misspelt name simply
// yields no header.
std::vector<HttpHeader> only(const std::vector<HttpHeader>& all, const std::vector<std::string>& names) {
  std::vector<HttpHeader> out;
  for (const auto& h : all) {
    if (std::find(names.begin(), names.end(), h.name) != names.end()) out.push_back(h);
  }
  return out;
}

TEST(ForgejoSignatureTest, EverySampleVerifiesWithItsHeaders) {
  for (const auto& name : webhookSampleNames()) {
    SCOPED_TRACE(name);
    const std::string body = webhookSample(name);
    auto request = requestWith(webhookSampleHeaders(name), body);
    EXPECT_TRUE(signatureMatches(kSampleSecret, body, deliverySignature(request)));
    // The same header must fail under another secret, which shows that the check depends on the
    // key.
    EXPECT_FALSE(signatureMatches("other-secret", body, deliverySignature(request)));
  }
}

TEST(ForgejoSignatureTest, HeaderChoiceAndFailures) {
  const std::string name = "issue_comment_created_issue.json";
  const std::string body = webhookSample(name);
  const auto all = webhookSampleHeaders(name);
  struct Case {
    std::string what;
    std::vector<HttpHeader> headers;
    std::string body;
    bool valid;
  };
  const std::string good = "0e8685437b1d19eadc3a50649ab04d910ea63ab44c29bf2a8128839e780a9a17";
  // Differs from the right value in its first digit only.
  const std::string wrong = "1e8685437b1d19eadc3a50649ab04d910ea63ab44c29bf2a8128839e780a9a17";
  // X-Forgejo-Signature is read first and a wrong value there is final, with no second try on
  // another header. The hex must be lower case and complete, so 63 of the 64 digits fail.
  // X-Hub-Signature-256 counts only with its sha256= prefix, and X-Hub-Signature is not used at
  // all.
  const std::vector<Case> cases = {
      {"X-Forgejo-Signature alone", only(all, {"X-Forgejo-Signature"}), body, true},
      {"X-Gitea-Signature alone", only(all, {"X-Gitea-Signature"}), body, true},
      {"X-Hub-Signature-256 alone", only(all, {"X-Hub-Signature-256"}), body, true},
      {"no signature header", only(all, {"X-Forgejo-Event", "X-Hub-Signature"}), body, false},
      {"a body changed by one byte", all, body + " ", false},
      {"a wrong X-Forgejo-Signature wins over a right X-Gitea-Signature",
       {{"X-Forgejo-Signature", wrong}, {"X-Gitea-Signature", good}}, body, false},
      {"upper-case hex", {{"X-Forgejo-Signature", "0E8685437B1D19EADC3A50649AB04D910EA63AB44C29BF2A8128839E780A9A17"}},
       body, false},
      {"Forgejo without a secret: empty headers",
       {{"X-Forgejo-Signature", ""}, {"X-Gitea-Signature", ""}, {"X-Hub-Signature-256", "sha256="}}, body, false},
      {"X-Hub-Signature-256 without its prefix", {{"X-Hub-Signature-256", good}}, body, false},
      {"the SHA-1 header only", only(all, {"X-Hub-Signature"}), body, false},
      {"a truncated signature", {{"X-Forgejo-Signature", good.substr(0, 63)}}, body, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto request = requestWith(c.headers, c.body);
    // The signature is checked against the case's own body, so one added space is enough to break
    // it.
    EXPECT_EQ(signatureMatches(kSampleSecret, c.body, deliverySignature(request)), c.valid);
  }
}

TEST(ForgejoSignatureTest, AnEmptySecretMatchesNothing) {
  // HMAC with an empty key exists; a relay without a secret must not accept it.
  EXPECT_FALSE(signatureMatches("", "{}", "22f8eea909400af98adf3681a9f31923ef6b7fcba4abb553d92823a3e9d5c25e"));
}

}  // namespace
}  // namespace tovan::relay
