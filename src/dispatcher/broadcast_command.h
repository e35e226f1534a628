// `dispatcher broadcast`: asks the local dispatcher to fan one message out
// to every slot, and prints its answer.
#pragma once

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "core/error.h"

namespace tovan::dispatcher {

// The whole exchange with the local dispatcher. Its fan-out calls every slot
// one after another with 5 seconds each, so this leaves room for a dozen
// unreachable slots while a dispatcher that accepts and never answers still
// cannot hold the command for ever (TOVAN_TEST_BROADCAST_TIMEOUT shortens it).
inline constexpr std::chrono::seconds kBroadcastTimeout{120};

struct BroadcastOptions {
  int dispatcherPort = 18081;
  std::string message;
  std::string event = "broadcast";
};

// Refuses positional words (a message given without --message) and an empty
// or blank message, as usage errors.
Error checkBroadcastInput(const BroadcastOptions& options, const std::vector<std::string>& args);

Error runBroadcast(const BroadcastOptions& options, std::ostream& out);

}  // namespace tovan::dispatcher
