// The requester's answer to a stop, from what the stop did.
#include "dispatcher/stop_outcome.h"

namespace tovan::dispatcher {

std::string stopAnswer(const StopOutcome& outcome) {
  if (!outcome.stoppedSlot.empty()) {
    return outcome.withdrawn ? "Stopping work on this issue. The queued request was withdrawn too."
                             : "Stopping work on this issue.";
  }
  if (outcome.withdrawn) return "Cancelled the queued request — it will not be picked up.";
  return "Nothing is running or queued for this issue.";
}

}  // namespace tovan::dispatcher
