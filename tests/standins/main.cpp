// tovan-standins: the outside services of a deployment, played on loopback
// for a local end-to-end run — a webhook relay, Forgejo over HTTPS (with a CA
// made for this run) and the wakeup listeners of N slots. It writes the
// settings a dispatcher needs to a shell file, prints every request it gets,
// and runs until SIGINT or SIGTERM.
//
//   tovan-standins <env-file> [slots]
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/stand_in_server.h"
#include "support/stop_signals.h"
#include "support/test_ca.h"

using tovan::testing::RecordedRequest;
using tovan::testing::Scheme;
using tovan::testing::StandInResponse;
using tovan::testing::StandInServer;

namespace {

void show(const std::string& who, const RecordedRequest& r) {
  std::printf("[%s] %s %s%s%s %s\n", who.c_str(), r.method.c_str(), r.path.c_str(), r.query.empty() ? "" : "?",
              r.query.c_str(), r.body.c_str());
  std::fflush(stdout);
}

tovan::testing::Responder answer(std::string who, int status, std::string body) {
  return [who, status, body](const RecordedRequest& r) {
    show(who, r);
    return StandInResponse{status, {{"Content-Type", "application/json"}}, body};
  };
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <env-file> [slots]\n", argv[0]);
    return 2;
  }
  const int slots = argc > 2 ? std::stoi(argv[2]) : 2;
  tovan::testing::StopSignals stop;  // before any thread starts

  const auto& ca = tovan::testing::TestCA::get();

  StandInServer relay;
  relay.on("*", "/register", answer("relay", 200, "{}"));
  relay.start();

  // Forgejo for the repository demo/tovan: comments on issue 42, the token's
  // own account, and write permission for the commenter "alice".
  StandInServer forgejo(Scheme::Https);
  forgejo.on("POST", "/api/v1/repos/demo/tovan/issues/42/comments", answer("forgejo", 201, R"({"id":1})"));
  forgejo.on("GET", "/api/v1/user", answer("forgejo", 200, R"({"id":1,"login":"dispatcher-bot"})"));
  forgejo.on("GET", "/api/v1/repos/demo/tovan/collaborators/alice/permission",
             answer("forgejo", 200, R"({"permission":"write"})"));
  forgejo.start();

  std::vector<std::unique_ptr<StandInServer>> listeners;
  std::string slotFlags;
  for (int i = 1; i <= slots; ++i) {
    const std::string name = "tovan-slot-" + std::to_string(i);
    auto l = std::make_unique<StandInServer>();
    l->on("*", "/healthz", answer(name, 200, R"({"slot":")" + name + R"(","status":"ok"})"));
    l->on("*", "/wakeup", answer(name, 200, ""));
    l->start();
    slotFlags += " --slot " + name + "=" + l->baseURL();
    listeners.push_back(std::move(l));
  }

  std::ofstream env(argv[1]);
  env << "RELAY_URL=" << relay.baseURL() << "\n"
      << "FORGEJO_URL=" << forgejo.baseURL() << "\n"
      << "SSL_CERT_FILE=" << ca.caFile() << "\n"
      << "SLOT_FLAGS='" << slotFlags << "'\n";
  env.close();
  std::printf("stand-ins ready: relay %s, forgejo %s, %d slot listeners\n", relay.baseURL().c_str(),
              forgejo.baseURL().c_str(), slots);
  std::fflush(stdout);

  stop.wait();
  return 0;
}
