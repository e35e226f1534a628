// Fan-out timing of the real `tovan relay run` at <relay-url> (started by
// bench/relay.sh with the webhook secret "sample-secret" and the fleet secret
// in TOVAN_FLEET_SECRET): eight listeners on loopback registered for the
// whole repository, then
//  1. a signed Forgejo delivery in -> the last of the 8 listeners POSTed:
//     median and p99 over many deliveries;
//  2. Forgejo's answer time while a ninth listener hangs on every POST.
//
//   bench_relay_fanout <relay-url> [deliveries]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/hmac.h"
#include "core/http_client.h"
#include "core/json.h"
#include "core/settings.h"
#include "identity/relay.h"
#include "support/stand_in_server.h"
#include "support/webhook_samples.h"

using namespace std::chrono;
using tovan::testing::StandInServer;

namespace {

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// The sample comment as comment number n: the relay relays each comment
// once, so every round is a new comment, signed again.
tovan::HttpRequest delivery(const std::string& relay, int n) {
  const std::string sample = "issue_comment_created_issue.json";
  tovan::Json body = *tovan::parseJson(tovan::testing::webhookSample(sample));
  body["comment"]["id"] = 100000 + n;
  tovan::HttpRequest request{"POST", relay + "/hooks/forgejo", tovan::testing::webhookSampleHeaders(sample),
                             tovan::toJson(body)};
  // Signs the exact bytes to be sent, so this has to follow every edit of the body and its
  // serialisation.
  const std::string signature = tovan::hmacSha256Hex(tovan::testing::kSampleSecret, request.body);
  // This header's sample value belongs to the unedited body and is not recomputed here, so it is
  // dropped rather than sent stale.
  std::erase_if(request.headers, [](const tovan::HttpHeader& h) { return h.name == "X-Hub-Signature"; });
  for (auto& h : request.headers) {
    // Matches every delivery ID header by part of its name, so all of them carry the same new ID,
    // such as "bench-7" for n = 7.
    if (h.name.find("Delivery") != std::string::npos) h.value = "bench-" + std::to_string(n);
    if (h.name == "X-Hub-Signature-256") h.value = "sha256=" + signature;
    if (h.name == "X-Forgejo-Signature" || h.name == "X-Gitea-Signature" || h.name == "X-Gogs-Signature") {
      h.value = signature;
    }
  }
  return request;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <relay-url> [deliveries]\n", argv[0]);
    return 2;
  }
  const std::string relay = argv[1];
  const int rounds = argc > 2 ? std::stoi(argv[2]) : 500;
  const std::string secret = tovan::getEnv("TOVAN_FLEET_SECRET");

  std::vector<std::unique_ptr<StandInServer>> listeners;
  for (int i = 0; i < 8; ++i) {
    auto l = std::make_unique<StandInServer>();
    l->keepConnectionsAlive();
    l->on("POST", "/wakeup", StandInServer::reply(200, "{}"));
    l->start();
    // A returned error means failure; issue 0 registers the listener for the whole repository.
    if (auto err = tovan::relayCall("POST", relay + "/register", "alice/widgets", 0, "", l->baseURL() + "/wakeup",
                                    seconds(10), secret)) {
      std::fprintf(stderr, "register: %s\n", err.message().c_str());
      return 1;
    }
    listeners.push_back(std::move(l));
  }

  const tovan::HttpClient forgejo(seconds(5));
  std::vector<double> fanOut, answered;
  for (int n = 0; n < rounds; ++n) {
    // Without this, a request left from the previous round would satisfy the wait below at once.
    for (auto& l : listeners) l->clear();
    // The clock starts before delivery() is called, so building and signing the body count in the
    // result.
    const auto start = steady_clock::now();
    auto r = forgejo.send(delivery(relay, n));
    if (!r || r->status != 200) {
      std::fprintf(stderr, "delivery %d failed\n", n);
      return 1;
    }
    steady_clock::time_point last = start;
    for (auto& l : listeners) {
      auto got = l->waitForRequests(1, seconds(10));
      if (got.empty()) {
        std::fprintf(stderr, "delivery %d did not reach a listener\n", n);
        return 1;
      }
      // Waiting on the listeners in turn does not inflate the figure, since each request carries
      // its own arrival time: arrivals at 1, 4 and 2 ms after the start give 4 ms.
      last = std::max(last, got[0].arrival);
    }
    fanOut.push_back(duration<double, std::milli>(last - start).count());
  }
  std::printf("-- 1. signed delivery in -> all 8 listeners POSTed (%d deliveries): median %.2f ms, p99 %.2f ms\n",
              rounds, percentile(fanOut, 0.5), percentile(fanOut, 0.99));

  StandInServer hanging;
  hanging.on("POST", "/wakeup", hanging.hang({200, {}, "{}"}));
  hanging.start();
  if (auto err = tovan::relayCall("POST", relay + "/register", "alice/widgets", 0, "", hanging.baseURL() + "/wakeup",
                                  seconds(10), secret)) {
    std::fprintf(stderr, "register: %s\n", err.message().c_str());
    return 1;
  }
  const int hangRounds = std::min(rounds, 100);
  for (int n = 0; n < hangRounds; ++n) {
    const auto start = steady_clock::now();
    // Numbering goes on where the first run ended, because a repeated comment would not be
    // relayed: with 500 rounds, these are comments 500 to 599.
    auto r = forgejo.send(delivery(relay, rounds + n));
    if (!r || r->status != 200) {
      std::fprintf(stderr, "delivery with a hanging listener failed: %s\n", r ? r->body.c_str() : r.error().message().c_str());
      return 1;
    }
    answered.push_back(duration<double, std::milli>(steady_clock::now() - start).count());
  }
  std::printf("-- 2. Forgejo's answer with one of 9 listeners hanging (%d deliveries): median %.2f ms, p99 %.2f ms, "
              "max %.2f ms\n",
              hangRounds, percentile(answered, 0.5), percentile(answered, 0.99), percentile(answered, 1.0));
  hanging.release();
  return 0;
}
