// Stand-in Forgejo for the `pr list` benchmark: serves one page of 20 pull
// requests over HTTPS with the test CA, prints "<port> <ca-file>" on one
// line, and serves until SIGINT or SIGTERM.
#include <cstdio>
#include <string>

#include "support/stand_in_server.h"
#include "support/stop_signals.h"
#include "support/test_ca.h"

namespace {

std::string pageOfPullRequests() {
  std::string out = "[";
  for (int n = 1; n <= 20; ++n) {
    if (n > 1) out += ",";
    out += R"({"id":)" + std::to_string(1000 + n) + R"(,"number":)" + std::to_string(n) +
           R"(,"title":"Pull request number )" + std::to_string(n) +
           R"( with a reasonably long title","state":"open","body":"Some description text.",)" +
           R"("html_url":"https://forge.example/owner/name/pulls/)" + std::to_string(n) + R"(",)" +
           R"("user":{"id":7,"login":"tovan-slot-1"},"head":{"ref":"feat/x"},"base":{"ref":"main"}})";
  }
  return out + "]";
}

}  // namespace

int main() {
  tovan::testing::StopSignals stop;  // before any thread starts

  using tovan::testing::StandInServer;
  StandInServer forge(tovan::testing::Scheme::Https);
  forge.on("GET", "/api/v1/repos/owner/name/pulls", StandInServer::reply(200, pageOfPullRequests()));
  forge.start();
  std::printf("%d %s\n", forge.port(), tovan::testing::TestCA::get().caFile().c_str());
  std::fflush(stdout);

  stop.wait();
  forge.stop();
  return 0;
}
