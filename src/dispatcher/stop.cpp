// Stopping the slot that works on an issue: the stop message, the freeing of
// the slot, the withdrawal of what still waits for the issue and the drain
// that may give the slot the next request.
#include <algorithm>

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

void Dispatcher::stopSlotLocked(const std::string& name, SlotState& s) {
  if (auto err = postToSlot(s.config, stopMessage(s.assignedRepo, s.assignedIssue))) {
    logf("dispatcher: stop signal to slot {} failed: {}", name, err.message());
  }
  s.status = kStatusFree;
  s.assignedIssue = 0;
  s.assignedRepo.clear();
  s.openedPR = 0;
  logf("dispatcher: slot {} marked free after stop", name);
}

StopOutcome Dispatcher::stopSlotForIssue(const std::string& repo, int64_t issue, const WakeupEvent* command) {
  StopOutcome outcome;
  std::string ack;
  {
    std::unique_lock lock(mu_);
    // A drain handing this issue over right now decides whether there is a
    // slot to stop or a request to withdraw; wait for it. From here to the
    // end mu_ is held, so no drain can start handing the entry over: the
    // stop ends in exactly one of "withdrawn, nothing dispatched" and "picked
    // up, then stopped".
    awaitHandOverLocked(lock, repo, issue);
    for (auto& [name, record] : slots_) {
      SlotState& s = record.state;
      if (!s.busy() || s.assignedRepo != repo || s.assignedIssue != issue) continue;
      stopSlotLocked(name, s);
      outcome.stoppedSlot = name;
      break;
    }
    if (command != nullptr) {
      // A person's stop also withdraws what waits for the issue: its queued
      // request, and a request kept for a slot that could not be reached
      // (an offer of it is decided under mu_, so it finds it gone).
      auto sameIssue = [&](const WakeupEvent& e) { return e.repo == repo && e.issue == issue; };
      const bool queued = std::erase_if(queue_, [&](const QueueEntry& e) { return sameIssue(e.work->evt); }) > 0;
      const bool held = std::erase_if(ledger_.held, [&](const HeldRequest& h) { return sameIssue(h.evt); }) > 0;
      outcome.withdrawn = queued || held;
      // The stop comment is handled, and its acknowledgement owed, in the
      // same save as the stop itself.
      markHandledLocked(*command, "");
      ack = oweAckLocked(*command, "stop", "", stopAnswer(outcome), "post stop-ack comment failed");
    }
    if (outcome.changedAnything() || command != nullptr) publishLocked();
  }
  if (outcome.withdrawn) {
    logf("dispatcher: withdrew the queued request for issue={} repo={} on stop", issue, repo);
  }
  if (outcome.changedAnything() || command != nullptr) save();
  if (outcome.stoppedSlot.empty()) {
    logf("dispatcher: no busy slot found for stop: repo={} issue={}", repo, issue);
  } else {
    startDrain();
  }
  if (!ack.empty()) postOwedAck(ack);
  return outcome;
}

}  // namespace tovan::dispatcher
