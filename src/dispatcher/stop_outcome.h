// What a stop did, and the answer the requester gets for it: a slot's work
// stopped, the queued request withdrawn, both, or neither.
#pragma once

#include <string>

namespace tovan::dispatcher {

struct StopOutcome {
  std::string stoppedSlot;  // the slot whose work was stopped; empty when none was working on it
  bool withdrawn = false;   // what waited for the issue was removed (a person's stop only)

  bool changedAnything() const { return !stoppedSlot.empty() || withdrawn; }
};

// "Stopping work on this issue." (with " The queued request was withdrawn
// too." when one was), "Cancelled the queued request — it will not be picked
// up." or "Nothing is running or queued for this issue."
std::string stopAnswer(const StopOutcome& outcome);

}  // namespace tovan::dispatcher
