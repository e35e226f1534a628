// Stopping the slot that works on an issue: the stop message, the freeing of
// the slot, the withdrawal of the issue's waiting request and the drain that
// may give the slot the next request.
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

StopOutcome Dispatcher::stopSlotForIssue(const std::string& repo, int64_t issue, WithdrawQueued withdraw) {
  StopOutcome outcome;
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
    if (withdraw == WithdrawQueued::yes) {
      outcome.withdrawn = std::erase_if(queue_, [&](const QueueEntry& e) {
        return e.work->evt.repo == repo && e.work->evt.issue == issue;
      }) > 0;
    }
    if (outcome.changedAnything()) publishLocked();
  }
  if (outcome.withdrawn) {
    logf("dispatcher: withdrew the queued request for issue={} repo={} on stop", issue, repo);
  }
  if (outcome.stoppedSlot.empty()) {
    logf("dispatcher: no busy slot found for stop: repo={} issue={}", repo, issue);
  }
  if (!outcome.changedAnything()) return outcome;
  save();
  if (!outcome.stoppedSlot.empty()) startDrain();
  return outcome;
}

}  // namespace tovan::dispatcher
