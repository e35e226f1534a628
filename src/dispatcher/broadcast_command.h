// `dispatcher broadcast`: asks the local dispatcher to fan one message out
// to every slot, and prints its answer.
#pragma once

#include <ostream>
#include <string>

#include "core/error.h"

namespace tovan::dispatcher {

struct BroadcastOptions {
  int dispatcherPort = 18081;
  std::string message;
  std::string event = "broadcast";
};

Error runBroadcast(const BroadcastOptions& options, std::ostream& out);

}  // namespace tovan::dispatcher
