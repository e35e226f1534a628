// `agent wakeup`: the per-slot listener. Detects its slot, port and output
// file from the worktree, registers with the relay, serves "/wakeup",
// "/pending" and "/healthz" until SIGINT or SIGTERM, then deregisters.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "agent/relay_flags.h"
#include "cli/command.h"
#include "cli/service_flags.h"
#include "core/error.h"

namespace tovan {
class ShutdownSignal;
}

namespace tovan::agent {

struct WakeupOptions {
  cli::LogOptions log;  // --log-level, --log-format
  RelayOptions relay;
  int port = 19999;
  std::string slot;
  std::string logFile;
  std::string dispatcherURL;
  std::string events;
  std::string workflows;
  std::vector<std::string> allowSenders;
  std::vector<std::string> allowFrom;  // addresses or CIDR ranges that may deliver too
  std::string forgejoURL;              // where commenters' permissions are asked
  bool allowAnyCommenter = false;      // comments reach the agent without a permission check
  // Which of --slot, --port and --log-file were given on the command line
  // (given values stand, even an empty --log-file).
  bool slotGiven = false;
  bool portGiven = false;
  bool logFileGiven = false;
};

// What tests replace; the defaults are those of the real command.
struct WakeupSeams {
  std::chrono::milliseconds relayRefresh;       // TOVAN_TEST_RELAY_REFRESH
  std::chrono::milliseconds relayStartTimeout;  // registration and refreshes
  std::chrono::milliseconds relayStopTimeout;   // deregistration at exit
  std::chrono::milliseconds pendingTTL;         // the "/pending" drain window
  std::chrono::milliseconds shutdownGrace;      // requests in progress at a stop
  ShutdownSignal* shutdown = nullptr;           // replaces SIGINT/SIGTERM when set
  std::function<void(int port)> onServing;

  static WakeupSeams defaults();
};

Error runWakeup(const WakeupOptions& options, const WakeupSeams& seams = WakeupSeams::defaults());

void registerWakeup(cli::Command& agent);

}  // namespace tovan::agent
