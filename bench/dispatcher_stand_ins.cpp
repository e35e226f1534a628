// Stand-ins for the dispatcher benchmarks: a relay, a plain-HTTP Forgejo
// that accepts comments on issue 1 of o/r, lists there alice's "/claude fix
// the flaky test" (under a new ID at each listing, as if written again, so
// every benchmark round is confirmed) and says "write" for every permission, and N slot listeners that confirm their names. Prints one line
// "<relay-url> <forgejo-url> <slot-1 url> ..." and serves until SIGINT or
// SIGTERM. Forgejo and the listeners keep connections open, as the real
// ones do. Usage: bench_dispatcher_stand_ins [slots]
#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "support/stand_in_server.h"
#include "support/stop_signals.h"

int main(int argc, char** argv) {
  tovan::testing::StopSignals stop;  // before any thread starts

  using tovan::testing::StandInServer;
  const int slots = argc > 1 ? std::stoi(argv[1]) : 2;
  StandInServer relay;
  relay.on("*", "/register", StandInServer::reply(200, ""));
  relay.start();
  StandInServer forge;
  forge.keepConnectionsAlive();
  forge.on("GET", "/api/v1/user", StandInServer::reply(200, R"({"login":"tovan-bot"})"));
  forge.on("GET", "/api/v1/repos/o/r/collaborators/alice/permission",
           StandInServer::reply(200, R"({"permission":"write"})"));
  forge.on("POST", "/api/v1/repos/o/r/issues/1/comments", StandInServer::reply(201, R"({"id":1})"));
  std::atomic<long> commentID{0};
  forge.on("GET", "/api/v1/repos/o/r/issues/1/comments", [&commentID](const tovan::testing::RecordedRequest&) {
    std::string id = std::to_string(++commentID);
    return tovan::testing::StandInResponse{
        200, {{"Content-Type", "application/json"}},
        R"([{"id":)" + id + R"(,"user":{"id":3,"login":"alice"},"body":"/claude fix the flaky test",)"
        R"("created_at":"2026-01-01T00:00:00Z","updated_at":"2026-01-01T00:00:00Z"}])"};
  });
  forge.start();
  std::vector<std::unique_ptr<StandInServer>> listeners;
  std::string line = relay.baseURL() + " " + forge.baseURL();
  for (int i = 1; i <= slots; ++i) {
    auto s = std::make_unique<StandInServer>();
    s->keepConnectionsAlive();
    s->on("GET", "/healthz", StandInServer::reply(200, R"({"slot":"slot-)" + std::to_string(i) + R"("})"));
    s->on("POST", "/wakeup", StandInServer::reply(200, ""));
    s->start();
    line += " " + s->baseURL();
    listeners.push_back(std::move(s));
  }
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
  stop.wait();
  return 0;
}
