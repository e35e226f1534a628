// The answers that tell a requester their place in the queue.
#include "dispatcher/queue_position.h"

#include <fmt/format.h>

namespace tovan::dispatcher {

namespace {

std::string placeSentence(std::size_t position) { return fmt::format("It is number {} in the queue.", position); }

}  // namespace

std::string queuedAnswer(std::size_t position) {
  return "All slots are currently busy — your request has been queued and will be picked up when one "
         "becomes available. " +
         placeSentence(position);
}

std::string queueUpdateAnswer(const std::string& intent, std::size_t position) {
  return fmt::format("Your request is already queued — updated the intent to: {}\n\n{}", intent,
                     placeSentence(position));
}

}  // namespace tovan::dispatcher
