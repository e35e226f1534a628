// tovan-standins: the outside services of a deployment, played on loopback
// for the local end-to-end run — the webhook relay and Forgejo over HTTPS
// (with a CA made for this run) for the repository demo/tovan. A control
// port lets the run play Forgejo's side of the relay: POST /deliver with a
// wakeup event, and the relay hands it to every listener that watches it.
// It writes the settings the run needs to a shell file, prints one line per
// registration, delivery and comment, and runs until SIGINT or SIGTERM.
//
//   tovan-standins <env-file>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

#include "core/json.h"
#include "support/stand_in_relay.h"
#include "support/stand_in_server.h"
#include "support/stop_signals.h"
#include "support/test_ca.h"

using tovan::testing::RecordedRequest;
using tovan::testing::Scheme;
using tovan::testing::StandInRelay;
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

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <env-file>\n", argv[0]);
    return 2;
  }
  tovan::testing::StopSignals stop;  // before any thread starts
  const auto& ca = tovan::testing::TestCA::get();

  StandInRelay relay;
  relay.onRequest([](const RecordedRequest& r) { show("[relay] " + r.method + " /register " + r.body); });
  relay.start();

  // Forgejo: comments on every issue, the token's own account, and write
  // permission for the commenter "alice".
  StandInServer forgejo(Scheme::Https);
  for (int n = 1; n <= kIssues; ++n) {
    const std::string path = std::string("/api/v1/repos/") + kRepo + "/issues/" + std::to_string(n) + "/comments";
    forgejo.on("POST", path, [n](const RecordedRequest& r) {
      std::string body = r.body;
      if (auto parsed = tovan::parseJson(r.body); parsed && parsed->is_object() && parsed->contains("body")) {
        body = parsed->at("body").is_string() ? parsed->at("body").get<std::string>() : body;
      }
      show("[forgejo] comment on " + std::string(kRepo) + "#" + std::to_string(n) + ": " + body);
      return json(201, R"({"id":)" + std::to_string(1000 + n) + "}");
    });
  }
  // Comments written on the forge, listed per issue; the dispatcher confirms
  // every comment event against this list.
  std::mutex writtenMu;
  std::map<int, tovan::Json> written;
  int commentIDs = 0;
  for (int n = 1; n <= kIssues; ++n) {
    const std::string path = std::string("/api/v1/repos/") + kRepo + "/issues/" + std::to_string(n) + "/comments";
    forgejo.on("GET", path, [n, &writtenMu, &written](const RecordedRequest&) {
      std::lock_guard<std::mutex> lock(writtenMu);
      auto it = written.find(n);
      return json(200, tovan::toJson(it == written.end() ? tovan::Json::array() : it->second));
    });
  }
  forgejo.on("GET", "/api/v1/user", StandInServer::reply(200, R"({"id":1,"login":"dispatcher-bot"})"));
  forgejo.on("GET", std::string("/api/v1/repos/") + kRepo + "/collaborators/alice/permission",
             StandInServer::reply(200, R"({"permission":"write"})"));
  forgejo.start();

  StandInServer control;
  control.on("POST", "/deliver", [&](const RecordedRequest& r) {
    // A comment event stands for a comment someone wrote on the forge.
    if (auto evt = tovan::parseJson(r.body); evt && evt->is_object() && evt->value("event", "") == "issue_comment") {
      std::lock_guard<std::mutex> lock(writtenMu);
      tovan::Json& list = written[evt->value("issue", 0)];
      if (!list.is_array()) list = tovan::Json::array();
      list.push_back({{"id", ++commentIDs},
                      {"user", {{"login", evt->value("user", "")}}},
                      {"body", evt->value("comment", "")}});
    }
    tovan::Json answer = tovan::Json::array();
    for (const auto& d : relay.deliver(r.body)) {
      answer.push_back({{"url", d.url}, {"status", d.status}, {"error", d.error}});
      show("[relay] delivered to " + d.url + ": " + (d.status != 0 ? std::to_string(d.status) : d.error));
    }
    return json(200, tovan::toJson(answer));
  });
  control.start();

  std::ofstream env(argv[1] + std::string(".tmp"));
  env << "RELAY_URL=" << relay.baseURL() << "\n"
      << "FORGEJO_URL=" << forgejo.baseURL() << "\n"
      << "CONTROL_URL=" << control.baseURL() << "\n"
      << "SSL_CERT_FILE=" << ca.caFile() << "\n";
  env.close();
  std::rename((argv[1] + std::string(".tmp")).c_str(), argv[1]);  // whole or absent for the reader
  show("stand-ins ready: relay " + relay.baseURL() + ", forgejo " + forgejo.baseURL());

  stop.wait();
  return 0;
}
