// One "/claude" request end to end against a running `tovan dispatcher run`
// (identity check, dispatch, save, acknowledgement, all against stand-ins):
// times POST /wakeup, then frees the slot (untimed) for the next round.
// Given the stand-in Forgejo's URL, it also times the request by which the
// dispatcher confirms a comment (the comment listing) alone, on a kept-alive
// connection as the dispatcher's: what confirming adds to each request.
// Usage: bench_dispatcher_claude_request <dispatcher-port> [rounds] [forgejo-url]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "core/http_client.h"

namespace {

using Millis = std::vector<double>;

void report(const char* what, Millis ms, int rounds) {
  std::sort(ms.begin(), ms.end());
  std::printf("%s: median %.3f ms, p90 %.3f ms, min %.3f ms (%d rounds)\n", what, ms[ms.size() / 2],
              ms[ms.size() * 9 / 10], ms.front(), rounds);
}

// Times `request` `rounds` times after 20 warm-up rounds; `after` runs untimed
// after each. Empty when a request fails.
template <class After>
Millis timeRounds(const tovan::HttpClient& client, const tovan::HttpRequest& request, int rounds, After after) {
  Millis ms;
  for (int i = 0; i < rounds + 20; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto resp = client.send(request);
    auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!resp || resp->status != 200) return {};
    if (i >= 20) ms.push_back(took);  // the first rounds warm connections and caches
    after();
  }
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <dispatcher-port> [rounds]\n", argv[0]);
    return 2;
  }
  const std::string base = std::string("http://127.0.0.1:") + argv[1];
  const int rounds = argc > 2 ? std::stoi(argv[2]) : 300;
  tovan::HttpClient client(std::chrono::seconds(30));
  const std::string request =
      R"({"event":"issue_comment","repo":"o/r","issue":1,"title":"t","user":"alice","comment":"/claude fix the flaky test"})";
  Millis ms = timeRounds(client, {"POST", base + "/wakeup", {{"Content-Type", "application/json"}}, request}, rounds,
                         [&] {
                           client.send({"POST", base + "/slot/free", {{"Content-Type", "application/json"}},
                                        R"({"slot":"slot-1"})"});
                         });
  if (ms.empty()) {
    std::fprintf(stderr, "request failed\n");
    return 1;
  }
  report("/claude request end to end", ms, rounds);
  if (argc > 3) {
    tovan::HttpClient forge(std::chrono::seconds(10));
    Millis listing = timeRounds(forge,
                                {"GET",
                                 std::string(argv[3]) + "/api/v1/repos/o/r/issues/1/comments?since=2026-01-01T00%3A00%3A00Z",
                                 {{"Authorization", "token bench-token"}, {"Accept", "application/json"}},
                                 ""},
                                rounds, [] {});
    if (listing.empty()) {
      std::fprintf(stderr, "listing failed\n");
      return 1;
    }
    report("of which the confirming comment listing alone", listing, rounds);
  }
  return 0;
}
