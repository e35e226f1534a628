// One "/claude" request end to end against a running `tovan dispatcher run`
// (identity check, dispatch, save, acknowledgement, all against stand-ins):
// times POST /wakeup, then frees the slot (untimed) for the next round.
// Usage: bench_dispatcher_claude_request <dispatcher-port> [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "core/http_client.h"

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
  std::vector<double> ms;
  for (int i = 0; i < rounds + 20; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto resp = client.send({"POST", base + "/wakeup", {{"Content-Type", "application/json"}}, request});
    auto took = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!resp || resp->status != 200) {
      std::fprintf(stderr, "request failed\n");
      return 1;
    }
    if (i >= 20) ms.push_back(took);  // the first rounds warm connections and caches
    client.send({"POST", base + "/slot/free", {{"Content-Type", "application/json"}}, R"({"slot":"slot-1"})"});
  }
  std::sort(ms.begin(), ms.end());
  std::printf("/claude request end to end: median %.3f ms, p90 %.3f ms, min %.3f ms (%d rounds)\n",
              ms[ms.size() / 2], ms[ms.size() * 9 / 10], ms.front(), rounds);
  return 0;
}
