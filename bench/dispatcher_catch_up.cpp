// After a dispatcher restart, the time until a comment it missed is
// answered: a stand-in Forgejo keeps the comments as Forgejo does, the real
// `tovan dispatcher run` is stopped, a "/claude" comment is made (no webhook
// reaches anyone), the dispatcher is started again on the same state file,
// and the time from its start until the slot has the dispatch and Forgejo
// has the acknowledgement is measured (process start, own-login look-up and
// the first catch-up round included).
//
//   bench_dispatcher_catch_up [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "support/forge_comments.h"
#include "support/loopback_call.h"
#include "support/run_binary.h"
#include "support/stand_in_server.h"
#include "support/temp_dir.h"

using namespace std::chrono;
using namespace tovan::testing;

namespace {

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::stoi(argv[1]) : 10;
  TempDir home;
  RunOptions env;
  env.env = {{"HOME", home.str()},
             {"TOVAN_CREDENTIALS_PATH", home.file("credentials.json")},
             {"FORGEJO_TOKEN", std::nullopt},
             {"MATRIX_SYNC_TOKEN", std::nullopt}};

  StandInServer forge;
  ForgeComments comments(forge);
  comments.addToken("bench-token", "dispatcher-bot");
  forge.on("GET", "/api/v1/user", StandInServer::reply(200, R"({"id":1,"login":"dispatcher-bot"})"));
  forge.on("GET", "/api/v1/repos/o/r/collaborators/alice/permission",
           StandInServer::reply(200, R"({"permission":"write"})"));
  forge.start();
  StandInServer relay;
  relay.on("*", "/register", StandInServer::reply(200, ""));
  relay.start();
  StandInServer slot;
  slot.on("GET", "/healthz", StandInServer::reply(200, R"({"slot":"slot-1"})"));
  slot.on("POST", "/wakeup", StandInServer::reply(200, ""));
  slot.start();

  const int port = unusedPort();
  const std::vector<std::string> args = {"dispatcher", "run", "--repo", "o/r", "--relay", relay.baseURL(), "--port",
                                         std::to_string(port), "--url", "http://127.0.0.1:" + std::to_string(port),
                                         "--forgejo-url", forge.baseURL(), "--forgejo-token", "bench-token",
                                         "--state-file", home.file("state.json"), "--slot",
                                         "slot-1=" + slot.baseURL()};
  const tovan::HttpClient local(seconds(10));
  auto dispatcher = startTovan(args, env);
  std::vector<double> ms;
  for (int n = 0; n < rounds; ++n) {
    if (!dispatcher->waitForOutput("listening on", seconds(20))) {
      std::fprintf(stderr, "dispatcher did not start: %s\n", dispatcher->err().c_str());
      return 1;
    }
    // The position is kept once the first round of this run is done.
    std::this_thread::sleep_for(milliseconds(300));
    callLoopback(local, port, "POST", "/slot/free", R"({"slot":"slot-1"})");
    dispatcher->stop();
    const std::string text = "/claude bench missed comment " + std::to_string(n);
    const int64_t id = comments.add("o/r", 1, "alice", text);
    const std::string marker = "<!-- tovan:ack " + std::to_string(id) + " -->";
    const size_t dispatched = slot.requestsTo("/wakeup").size();
    const auto start = steady_clock::now();
    dispatcher = startTovan(args, env);
    const auto deadline = start + seconds(30);
    while (steady_clock::now() < deadline &&
           (slot.requestsTo("/wakeup").size() <= dispatched || comments.containing("o/r", 1, marker).empty())) {
      std::this_thread::sleep_for(microseconds(200));
    }
    if (steady_clock::now() >= deadline) {
      std::fprintf(stderr, "round %d: the missed comment was not answered\n%s\n", n, dispatcher->err().c_str());
      return 1;
    }
    ms.push_back(duration<double, std::milli>(steady_clock::now() - start).count());
  }
  dispatcher->stop();
  std::printf("dispatcher restarted after missing a comment -> dispatched and acknowledged (%d restarts): "
              "median %.1f ms, max %.1f ms after the start\n",
              rounds, percentile(ms, 0.5), *std::max_element(ms.begin(), ms.end()));
  return 0;
}
