// Stopping the slot that works on an issue: the stop message, the freeing of
// the slot and the drain that may give it the next request.
#include "core/json.h"
#include "core/log.h"
#include "dispatcher/dispatcher.h"

namespace tovan::dispatcher {

namespace {

std::string stopMessage(const std::string& repo, int64_t issue) {
  OrderedJson msg = OrderedJson::object();
  msg["event"] = "stop";
  msg["issue"] = issue;
  msg["repo"] = repo;
  return toJson(msg);
}

}  // namespace

void Dispatcher::stopSlotForIssue(const std::string& repo, int64_t issue, const WakeupEvent* command) {
  const std::string message = stopMessage(repo, issue);
  bool freed = false;
  std::string ack;
  {
    std::unique_lock lock(mu_);
    // A drain handing this issue over right now decides whether there is a
    // slot to stop; wait for it rather than miss that slot.
    awaitHandOverLocked(lock, repo, issue);
    for (auto& [name, record] : slots_) {
      SlotState& s = record.state;
      if (!s.busy() || s.assignedRepo != repo || s.assignedIssue != issue) continue;
      if (auto err = postToSlot(s.config, message)) {
        logf("dispatcher: stop signal to slot {} failed: {}", name, err.message());
      }
      s.status = kStatusFree;
      s.assignedIssue = 0;
      s.assignedRepo.clear();
      s.openedPR = 0;
      logf("dispatcher: slot {} marked free after stop", name);
      freed = true;
      break;
    }
    if (command != nullptr) {
      // The stop comment is handled, and its acknowledgement owed, in the
      // same save as the stop itself.
      markHandledLocked(*command, "");
      ack = oweAckLocked(*command, "stop", "", "Stopping work on this issue.", "post stop-ack comment failed");
    }
    if (freed || command != nullptr) publishLocked();
  }
  if (freed || command != nullptr) save();
  if (!freed) {
    logf("dispatcher: no busy slot found for stop: repo={} issue={}", repo, issue);
  } else {
    startDrain();
  }
  if (!ack.empty()) postOwedAck(ack);
}

}  // namespace tovan::dispatcher
