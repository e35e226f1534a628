// `dispatcher run`: assembles slots, tokens, state, relay registration, the
// HTTP server and the background tasks, and serves until SIGINT or SIGTERM.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "cli/service_flags.h"
#include "core/error.h"

namespace tovan {
class ShutdownSignal;
}

namespace tovan::dispatcher {

class Dispatcher;

// How often a waiting request is offered again to a free slot whose listener
// could not take it (it may have come back since).
inline constexpr std::chrono::seconds kQueueRetryPeriod{30};

struct RunOptions {
  cli::LogOptions log;  // --log-level, --log-format
  std::string repo;
  std::string relay;
  int port = 18081;
  std::string url;  // advertised base URL; empty: http://<LAN address>:<port>
  std::vector<std::string> slots;       // "name=URL"
  std::vector<std::string> slotTokens;  // "name=token"
  std::string slotTokenFile;            // more "name=token" values, one a line, read before slotTokens
  std::string forgejoURL;
  std::string forgejoToken;
  std::string forgejoTokenFile;  // a 0600 file holding the token instead of the command line
  std::string matrixBotToken;
  std::string matrixSyncToken;
  std::string matrixHomeserver;
  std::string stateFile;
  std::vector<std::string> allowUsers;  // further logins that may command
  std::vector<std::string> allowMatrixSenders;  // "@user:server" or "*:server"; none: the bot's homeserver
  bool allowAnyCommenter = false;       // every commenter may command
  std::vector<std::string> allowFrom;   // addresses or CIDR ranges that may report and list too
  std::chrono::nanoseconds maxBusy{0};  // work running longer is stopped; 0: never
  // How often Forgejo is asked for the comments no webhook brought, and how
  // old a missed comment (or Matrix message) may be and still be acted on.
  std::chrono::nanoseconds catchUpInterval = std::chrono::seconds(60);
  std::chrono::nanoseconds catchUpMaxAge = std::chrono::hours(24);
};

// What tests replace in-process; the defaults are those of the real command.
struct RunSeams {
  // Period of the relay refresh; TOVAN_TEST_RELAY_REFRESH shortens it.
  std::chrono::milliseconds relayRefresh;
  // Bounds of the relay calls: a relay that never answers must neither hang
  // the start nor keep the process alive after SIGTERM.
  std::chrono::milliseconds relayStartTimeout;
  std::chrono::milliseconds relayStopTimeout;
  // Pause between look-ups of own logins that Forgejo could not tell yet
  // (30 s; TOVAN_TEST_OWN_LOGINS_RETRY shortens it).
  std::chrono::milliseconds ownLoginsRetry;
  // Period of the drain retried while requests wait and a slot is free;
  // TOVAN_TEST_QUEUE_RETRY shortens it.
  std::chrono::milliseconds queueRetry{kQueueRetryPeriod};
  // How long a request waits for its unreachable sticky or pull-request-owner
  // slot before any free slot may take it (10 min; TOVAN_TEST_HELD_BOUND).
  std::chrono::milliseconds heldBound{std::chrono::minutes(10)};
  // Period of the check of every slot's listener shown by `dispatcher
  // status` (60 s; TOVAN_TEST_SLOT_CHECK shortens it).
  std::chrono::milliseconds slotCheck{std::chrono::seconds(60)};
  // When set, replaces SIGINT/SIGTERM as the shutdown trigger.
  ShutdownSignal* shutdown = nullptr;
  // Called once the server listens (with the bound port).
  std::function<void(Dispatcher&, int port)> onServing;

  static RunSeams defaults();
};

Error runDispatcher(const RunOptions& options, const RunSeams& seams = RunSeams::defaults());

}  // namespace tovan::dispatcher
