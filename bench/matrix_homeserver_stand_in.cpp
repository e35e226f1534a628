// A stand-in Matrix homeserver for the idle benchmark: one account whose
// token is given, one joined room, long polls held for the time each sync
// asks. Prints its base URL on one line and serves until SIGINT or SIGTERM.
// Usage: bench_matrix_homeserver_stand_in <user-id> <token>
#include <cstdio>
#include <string>

#include "support/matrix_homeserver.h"
#include "support/stop_signals.h"

int main(int argc, char** argv) {
  tovan::testing::StopSignals stop;  // before any thread starts
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <user-id> <token>\n", argv[0]);
    return 2;
  }
  tovan::testing::StandInHomeserver hs(argv[1], argv[2]);
  hs.addJoinedRoom("!bench:example.org");
  hs.start();
  std::printf("%s\n", hs.baseURL().c_str());
  std::fflush(stdout);
  stop.wait();
  return 0;
}
