// A comment to its WAKEUP line through the real relay, dispatcher and
// listener on loopback: a stand-in Forgejo keeps the comments (the
// dispatcher confirms each against it and posts its acknowledgement there);
// each round a new "/claude" comment is delivered to `tovan relay run` as
// Forgejo's webhook does, and the time until the slot's `tovan agent wakeup`
// has written the dispatch line for it is measured. The slot is freed
// (untimed) before the next round. Then the relay is stopped while a comment
// is made and started again: the time from its start until the comment,
// caught up from Forgejo, is the slot's WAKEUP line.
//
//   bench_comment_to_wakeup [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/file.h"
#include "core/hmac.h"
#include "core/http_client.h"
#include "core/json.h"
#include "support/forge_comments.h"
#include "support/loopback_call.h"
#include "support/run_binary.h"
#include "support/stand_in_server.h"
#include "support/temp_dir.h"
#include "support/webhook_samples.h"

using namespace std::chrono;
using namespace tovan::testing;

namespace {

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Forgejo's delivery of comment `id` with `text` on o/r#1.
tovan::HttpRequest webhook(const std::string& relay, int64_t id, const std::string& text) {
  tovan::Json body = *tovan::parseJson(webhookSample("issue_comment_created_issue.json"));
  body["comment"]["id"] = id;
  body["comment"]["body"] = text;
  body["comment"]["user"]["login"] = "alice";
  body["issue"]["number"] = 1;
  body["repository"]["full_name"] = "o/r";
  tovan::HttpRequest request{"POST", relay + "/hooks/forgejo", {}, tovan::toJson(body)};
  request.headers = {{"Content-Type", "application/json"},
                     {"X-Forgejo-Event", "issue_comment"},
                     {"X-Forgejo-Delivery", "bench-" + std::to_string(id)},
                     {"X-Forgejo-Signature", tovan::hmacSha256Hex(kSampleSecret, request.body)}};
  return request;
}

// Follows a file from its current end, as the agent's tail does.
class Follower {
 public:
  explicit Follower(std::string path) : path_(std::move(path)) {}
  // Waits until `text` appears in what was appended; false after `limit`.
  bool waitFor(const std::string& text, milliseconds limit) {
    const auto end = steady_clock::now() + limit;
    while (steady_clock::now() < end) {
      auto bytes = tovan::readFile(path_);
      if (bytes && bytes->size() > offset_) {
        const size_t at = bytes->find(text, offset_);
        if (at != std::string::npos) {
          offset_ = at + text.size();
          return true;
        }
      }
      std::this_thread::sleep_for(microseconds(100));
    }
    return false;
  }

 private:
  std::string path_;
  size_t offset_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::stoi(argv[1]) : 200;
  TempDir home;
  std::mt19937_64 random{std::random_device{}()};
  const std::string fleet = std::to_string(random()) + std::to_string(random());
  RunOptions env;
  env.env = {{"HOME", home.str()},
             {"TOVAN_FLEET_SECRET", fleet},
             {"TOVAN_WEBHOOK_SECRET", kSampleSecret},
             {"TOVAN_CREDENTIALS_PATH", home.file("credentials.json")},
             {"FORGEJO_TOKEN", std::nullopt}};

  StandInServer forge;
  forge.keepConnectionsAlive();
  ForgeComments comments(forge);
  comments.addToken("bench-token", "dispatcher-bot");
  forge.on("GET", "/api/v1/user", StandInServer::reply(200, R"({"id":1,"login":"dispatcher-bot"})"));
  forge.on("GET", "/api/v1/repos/o/r/collaborators/alice/permission",
           StandInServer::reply(200, R"({"permission":"write"})"));
  forge.on("GET", "/api/v1/repos/o/r/issues/1", StandInServer::reply(200, R"({"number":1,"title":"Issue 1"})"));
  forge.start();
  if (auto err = tovan::writeFileAtomic(home.file("token"), "bench-token\n", 0600, tovan::Durability::Buffered)) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 1;
  }

  const int relayPort = unusedPort(), listenerPort = unusedPort(), dispatcherPort = unusedPort();
  const std::string relay = "http://127.0.0.1:" + std::to_string(relayPort);
  const std::vector<std::string> relayArgs = {"relay", "run", "--port", std::to_string(relayPort), "--state-file",
                                              home.file("relay.json"), "--forgejo-url", forge.baseURL(),
                                              "--forgejo-token-file", home.file("token"), "--catch-up-interval", "1s"};
  auto relayProcess = startTovan(relayArgs, env);
  if (!relayProcess->waitForOutput("relay: listening on :", seconds(20))) {
    std::fprintf(stderr, "relay did not start: %s\n", relayProcess->err().c_str());
    return 1;
  }
  const std::string log = home.file("wakeup-slot-1.log");
  auto listener = startTovan({"agent", "wakeup", "--issue", "999", "--repo", "o/r", "--relay", relay, "--slot",
                              "slot-1", "--port", std::to_string(listenerPort), "--url",
                              "http://127.0.0.1:" + std::to_string(listenerPort) + "/wakeup", "--log-file", log,
                              "--events", "dispatch"},
                             env);
  auto dispatcher = startTovan({"dispatcher", "run", "--repo", "o/r", "--relay", relay, "--port",
                                std::to_string(dispatcherPort), "--url",
                                "http://127.0.0.1:" + std::to_string(dispatcherPort), "--forgejo-url",
                                forge.baseURL(), "--forgejo-token-file", home.file("token"), "--state-file",
                                home.file("state.json"), "--slot",
                                "slot-1=http://127.0.0.1:" + std::to_string(listenerPort)},
                               env);
  if (!listener->waitForOutput("wakeup listener ready", seconds(20)) ||
      !dispatcher->waitForOutput("registered wildcard", seconds(20))) {
    std::fprintf(stderr, "listener or dispatcher did not start:\n%s\n%s\n", listener->err().c_str(),
                 dispatcher->err().c_str());
    return 1;
  }

  const tovan::HttpClient forgejo(seconds(5));
  const tovan::HttpClient local(seconds(10));
  Follower follow(log);
  auto freeSlot = [&] {
    callLoopback(local, dispatcherPort, "POST", "/slot/free", R"({"slot":"slot-1"})");
  };
  std::vector<double> ms;
  for (int n = 0; n < rounds + 10; ++n) {
    const std::string text = "/claude bench round " + std::to_string(n) + " now";
    const int64_t id = comments.add("o/r", 1, "alice", text);
    const auto start = steady_clock::now();
    auto r = forgejo.send(webhook(relay, id, text));
    if (!r || r->status != 200) {
      std::fprintf(stderr, "delivery %d failed\n", n);
      return 1;
    }
    if (!follow.waitFor("bench round " + std::to_string(n) + " now", seconds(20))) {
      std::fprintf(stderr, "round %d: no WAKEUP line\n%s\n", n, dispatcher->err().c_str());
      return 1;
    }
    if (n >= 10) ms.push_back(duration<double, std::milli>(steady_clock::now() - start).count());  // warmed up
    freeSlot();
  }
  std::printf("-- 1. comment (webhook at the relay) -> its dispatch WAKEUP line via relay and dispatcher "
              "(%d comments): median %.2f ms, p99 %.2f ms\n",
              rounds, percentile(ms, 0.5), percentile(ms, 0.99));

  // The relay down while a comment is made: caught up at its start.
  std::this_thread::sleep_for(milliseconds(1500));  // a catch-up round has taken a position
  relayProcess->stop();
  const std::string text = "/claude bench while the relay is down";
  const int64_t id = comments.add("o/r", 1, "alice", text);
  (void)forgejo.send(webhook(relay, id, text));  // fails: nobody listens
  const auto start = steady_clock::now();
  relayProcess = startTovan(relayArgs, env);
  if (!follow.waitFor("bench while the relay is down", seconds(30))) {
    std::fprintf(stderr, "the missed comment was not caught up\n%s\n", relayProcess->err().c_str());
    return 1;
  }
  std::printf("-- 2. relay restarted after missing a comment -> its WAKEUP line: %.1f ms after the start "
              "(process start and the first catch-up round included)\n",
              duration<double, std::milli>(steady_clock::now() - start).count());
  return 0;
}
