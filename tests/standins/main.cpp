// tovan-standins: the outside services of a deployment, played on loopback
// for the local end-to-end run: Forgejo over HTTPS (with a CA made for this
// run) for the repository demo/tovan, and Forgejo's webhook towards the real
// `tovan relay run`. A control port plays a user writing on the forge:
// POST /deliver with {"issue":N,"user":...,"comment":...} records the
// comment and sends the relay the signed delivery Forgejo would send (built
// like Forgejo's own: the same headers, the body indented as Go indents it);
// "?bad-signature" signs it with another secret. Comments (the users' and
// the acknowledgements POSTed by tovan) are kept as Forgejo keeps them and
// listed per issue and per repository (ForgeComments), so that a part which
// missed a delivery can catch up. It writes the settings the
// run needs to a shell file, prints one line per delivery and comment, and
// runs until SIGINT or SIGTERM.
//
//   TOVAN_WEBHOOK_SECRET=... tovan-standins <env-file> <relay-base-url>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "core/hmac.h"
#include "core/http_client.h"
#include "core/json.h"
#include "core/settings.h"
#include "support/forge_comments.h"
#include "support/stand_in_server.h"
#include "support/stop_signals.h"
#include "support/test_ca.h"

using tovan::testing::ForgeComments;
using tovan::testing::RecordedRequest;
using tovan::testing::Scheme;
using tovan::testing::StandInResponse;
using tovan::testing::StandInServer;

namespace {

constexpr const char* kRepo = "demo/tovan";
constexpr int kIssues = 99;  // issues and pull requests 1..99 exist

void show(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

StandInResponse json(int status, std::string body) {
  return StandInResponse{status, {{"Content-Type", "application/json"}}, std::move(body)};
}

// The body Forgejo sends for a new comment on an issue, with the fields the
// relay reads and the shape of the real one around them.
std::string commentDelivery(int64_t issue, const std::string& user, const std::string& text, int64_t commentID) {
  const std::string htmlRepo = std::string("https://forgejo.demo.invalid/") + kRepo;
  tovan::OrderedJson owner = {{"id", 1}, {"login", "demo"}, {"username", "demo"}};
  tovan::OrderedJson author = {{"id", 2}, {"login", user}, {"username", user}};
  tovan::OrderedJson body = tovan::OrderedJson::object();
  body["action"] = "created";
  body["issue"] = {{"id", 5000 + issue},
                   {"url", htmlRepo + "/issues/" + std::to_string(issue)},
                   {"number", issue},
                   {"user", owner},
                   {"title", "Issue " + std::to_string(issue)},
                   {"state", "open"},
                   {"pull_request", nullptr},
                   {"repository", {{"id", 1}, {"name", "tovan"}, {"owner", "demo"}, {"full_name", kRepo}}}};
  body["comment"] = {{"id", commentID},
                     {"html_url", htmlRepo + "/issues/" + std::to_string(issue) + "#issuecomment-" + std::to_string(commentID)},
                     {"user", author},
                     {"body", text}};
  body["repository"] = {{"id", 1}, {"owner", owner}, {"name", "tovan"}, {"full_name", kRepo}, {"html_url", htmlRepo}};
  body["sender"] = author;
  body["is_pull"] = false;
  return tovan::toJson(body, tovan::JsonStyle::Indented);
}

// Sends the delivery with Forgejo's headers; the answer's status, or the failure.
std::string sendDelivery(const std::string& relayURL, const std::string& body, const std::string& secret,
                         int deliveryNumber) {
  char id[64];
  std::snprintf(id, sizeof id, "6b1f0c2e-8d4a-4f3b-9a57-%012d", deliveryNumber);
  const std::string signature = tovan::hmacSha256Hex(secret, body);
  tovan::HttpRequest request{"POST", relayURL + "/hooks/forgejo", {}, body};
  for (const char* family : {"Forgejo", "Gitea", "Gogs"}) {
    const std::string prefix = std::string("X-") + family + "-";
    request.headers.push_back({prefix + "Delivery", id});
    request.headers.push_back({prefix + "Event", "issue_comment"});
    request.headers.push_back({prefix + "Event-Type", "issue_comment"});
    request.headers.push_back({prefix + "Signature", signature});
  }
  request.headers.push_back({"X-Hub-Signature-256", "sha256=" + signature});
  request.headers.push_back({"Content-Type", "application/json"});
  const tovan::HttpClient client(std::chrono::seconds(5));  // Forgejo's own limit
  auto response = client.send(request);
  if (!response) return response.error().message();
  return "HTTP " + std::to_string(response->status) + " " + response->body.substr(0, response->body.find('\n'));
}

}  // namespace

int main(int argc, char** argv) {
  const std::string webhookSecret = tovan::getEnv("TOVAN_WEBHOOK_SECRET");
  if (argc != 3 || webhookSecret.empty()) {
    std::fprintf(stderr, "usage: TOVAN_WEBHOOK_SECRET=... %s <env-file> <relay-base-url>\n", argv[0]);
    return 2;
  }
  const std::string relayURL = argv[2];
  tovan::testing::StopSignals stop;  // before any thread starts
  const auto& ca = tovan::testing::TestCA::get();

  // Forgejo: comments on every issue, the token's own account, and write
  // permission for the commenter "alice".
  StandInServer forgejo(Scheme::Https);
  ForgeComments comments(forgejo);
  for (int n = 1; n <= kIssues; ++n) {
    const std::string issuePath = std::string("/api/v1/repos/") + kRepo + "/issues/" + std::to_string(n);
    forgejo.on("GET", issuePath,
               StandInServer::reply(200, R"({"number":)" + std::to_string(n) + R"(,"title":"Issue )" +
                                             std::to_string(n) + R"("})"));
    forgejo.on("POST", issuePath + "/comments", [n, &comments](const RecordedRequest& r) {
      std::string body = r.body;
      if (auto parsed = tovan::parseJson(r.body); parsed && parsed->is_object() && parsed->contains("body")) {
        body = parsed->at("body").is_string() ? parsed->at("body").get<std::string>() : body;
      }
      show("[forgejo] comment on " + std::string(kRepo) + "#" + std::to_string(n) + ": " + body);
      // Written under the dispatcher's account, as its token's own comments are.
      const int64_t id = comments.add(kRepo, n, "dispatcher-bot", body);
      return json(201, R"({"id":)" + std::to_string(id) + "}");
    });
  }
  forgejo.on("GET", "/api/v1/user", StandInServer::reply(200, R"({"id":1,"login":"dispatcher-bot"})"));
  forgejo.on("GET", std::string("/api/v1/repos/") + kRepo + "/collaborators/alice/permission",
             StandInServer::reply(200, R"({"permission":"write"})"));
  forgejo.start();

  StandInServer control;
  int deliveries = 0;
  control.on("POST", "/deliver", [&](const RecordedRequest& r) {
    auto asked = tovan::parseJson(r.body);
    if (!asked || !asked->is_object()) return json(400, R"({"error":"not a JSON object"})");
    const int64_t issue = asked->value("issue", int64_t{0});
    const std::string user = asked->value("user", "");
    const std::string text = asked->value("comment", "");
    const bool badSignature = r.query == "bad-signature";
    // The comment now stands on the forge, where the dispatcher confirms it
    // and whoever missed its delivery finds it.
    const int64_t id = badSignature ? 0 : comments.add(kRepo, issue, user, text);
    const std::string body = commentDelivery(issue, user, text, id);
    const std::string outcome =
        sendDelivery(relayURL, body, badSignature ? "not-the-webhook-secret" : webhookSecret, ++deliveries);
    show("[forgejo] webhook delivery " + std::to_string(deliveries) + " (issue_comment on #" + std::to_string(issue) +
         (badSignature ? ", signed with a wrong secret" : "") + ") -> relay: " + outcome);
    return json(200, tovan::toJson(tovan::Json{{"relay", outcome}}));
  });
  control.start();

  std::ofstream env(argv[1] + std::string(".tmp"));
  env << "FORGEJO_URL=" << forgejo.baseURL() << "\n"
      << "CONTROL_URL=" << control.baseURL() << "\n"
      << "SSL_CERT_FILE=" << ca.caFile() << "\n";
  env.close();
  std::rename((argv[1] + std::string(".tmp")).c_str(), argv[1]);  // whole or absent for the reader
  show("stand-ins ready: forgejo " + forgejo.baseURL() + ", webhook to " + relayURL + "/hooks/forgejo");

  stop.wait();
  return 0;
}
