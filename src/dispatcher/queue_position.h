// Where a waiting request stands: the requester's answers when a request is
// queued or its queued intent replaced, both ending with its place in the
// queue (1 for the oldest). The place is derived from the queue's order and
// never stored.
#pragma once

#include <cstddef>
#include <string>

namespace tovan::dispatcher {

// "All slots are currently busy — … It is number 3 in the queue."
std::string queuedAnswer(std::size_t position);
// "Your request is already queued — updated the intent to: <intent>" and,
// in a paragraph of its own (an intent may end in any punctuation), the place.
std::string queueUpdateAnswer(const std::string& intent, std::size_t position);

}  // namespace tovan::dispatcher
