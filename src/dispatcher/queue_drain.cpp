// The queue drain: hands waiting requests, oldest first, to free slots until
// none waits or no free slot is left that this drain has not seen fail.
//
// The slot calls run without mu_. Two things keep that safe: the chosen slot
// is reserved, so no request and no other drain can choose it meanwhile, and
// the entry stays in the queue (marked as being handed over) until the slot
// has accepted it, so a save in that window still holds the request and a
// crash cannot lose it.
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "core/log.h"
#include "dispatcher/dispatcher.h"
#include "dispatcher/dispatcher_metrics.h"

namespace tovan::dispatcher {

bool Dispatcher::tryDrainQueue() {
  // A slot that failed stays free but is not offered the next request by
  // this drain (a later trigger tries it again), so the loop ends.
  std::set<std::string> failed;
  bool handedOver = false;
  for (;;) {
    switch (handOverOne(failed)) {
      case HandOver::Done:
        handedOver = true;
        break;
      case HandOver::SlotFailed:
        break;
      case HandOver::Nothing:
        return handedOver;
    }
  }
}

Dispatcher::HandOver Dispatcher::handOverOne(std::set<std::string>& failed) {
  if (shuttingDown_) return HandOver::Nothing;
  std::shared_ptr<const QueuedWork> work;
  uint64_t entryId = 0;
  SlotConfig slot;
  {
    std::lock_guard lock(mu_);
    auto entry = std::find_if(queue_.begin(), queue_.end(),
                              [](const QueueEntry& e) { return !e.handingOver; });
    if (entry == queue_.end()) return HandOver::Nothing;
    auto free = std::find_if(slots_.begin(), slots_.end(), [&](const auto& named) {
      return named.second.state.free() && !named.second.reserved && !failed.contains(named.first);
    });
    if (free == slots_.end()) return HandOver::Nothing;
    entry->handingOver = true;
    free->second.reserved = true;
    work = entry->work;
    entryId = entry->id;
    slot = free->second.state.config;
  }

  // Gives the slot and the entry back, unchanged; nothing to save.
  auto release = [&] {
    failed.insert(slot.name);
    {
      std::lock_guard lock(mu_);
      slots_.at(slot.name).reserved = false;
      for (auto& e : queue_) {
        if (e.id == entryId) e.handingOver = false;
      }
    }
    handOverDone_.notify_all();
  };

  if (auto err = verifySlotIdentity(slot)) {
    logf("dispatcher: queue drain: slot {} identity check failed: {}", slot.name, err.message());
    release();
    return HandOver::SlotFailed;
  }
  // The dispatch is owed (and saved) before the slot is called; after a
  // crash it is sent again with the same delivery id (persistence.cpp).
  std::string delivery;
  {
    std::lock_guard lock(mu_);
    delivery = oweDispatchLocked(slot.name, work->intent, work->evt);
    publishLocked();
  }
  save();
  if (auto err = postToSlot(slot, dispatchMsg(work->intent, slot.name, work->evt), delivery)) {
    logf("dispatcher: queue drain: slot {} unreachable: {}", slot.name, err.message());
    {
      std::lock_guard lock(mu_);
      forgetDispatchLocked(delivery);
      publishLocked();
    }
    release();
    save();
    return HandOver::SlotFailed;
  }

  std::string ack;
  {
    std::lock_guard lock(mu_);
    SlotRecord& record = slots_.at(slot.name);
    record.reserved = false;
    record.state.status = kStatusBusy;
    record.state.assignedIssue = work->evt.issue;
    record.state.assignedRepo = work->evt.repo;
    record.state.assignedAt = Time::now();
    std::erase_if(queue_, [&](const QueueEntry& e) { return e.id == entryId; });
    forgetDispatchLocked(delivery);
    ack = oweAckLocked(work->evt, "", slot.name,
                       fmt::format("Picked up by **{}** — I'll get started on: {}", slot.name, work->intent),
                       "post queue-drain ack failed");
    publishLocked();
  }
  handOverDone_.notify_all();
  if (metrics_ != nullptr) metrics_->handedOver.add({});
  save();
  logf("dispatcher: queue drain: assigned issue={} repo={} to slot={}", work->evt.issue, work->evt.repo,
       slot.name);
  if (!ack.empty()) postOwedAck(ack);
  return HandOver::Done;
}

}  // namespace tovan::dispatcher
