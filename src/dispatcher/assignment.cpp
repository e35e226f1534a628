// Assignment of one request: the sticky slot, the PR-owner slot, any free
// slot that confirms its name and accepts the dispatch, or the queue.
#include <algorithm>

#include <fmt/format.h>

#include "core/json.h"
#include "core/log.h"
#include "dispatcher/dispatcher.h"
#include "dispatcher/dispatcher_metrics.h"
#include "dispatcher/queue_position.h"
#include "dispatcher/state_file.h"

namespace tovan::dispatcher {

namespace {

enum class Outcome { Dropped, FollowUp, PROwner, FreeSlot, Queued, Updated, Held };

}  // namespace

std::string Dispatcher::dispatchMsg(const std::string& intent, const std::string& slotName,
                                    const WakeupEvent& evt) const {
  Json msg = Json::object();  // keys in byte order
  msg["dispatcher_url"] = selfURL_;
  msg["event"] = "dispatch";
  // The token is taken from the receiving slot's own configuration, so one slot's token is not put
  // in another's message; without one the key is left out.
  if (auto it = configs_.find(slotName); it != configs_.end() && !it->second.token.empty()) {
    msg["forgejo_token"] = it->second.token;
  }
  msg["intent"] = intent;
  msg["issue"] = evt.issue;
  // The Matrix keys are added only for an event with a room, and the bot token only when one is
  // configured.
  if (!evt.matrixRoomID.empty()) {
    if (!matrixBotToken_.empty()) msg["matrix_bot_token"] = matrixBotToken_;
    msg["matrix_room_id"] = evt.matrixRoomID;
    msg["matrix_source"] = true;
  }
  msg["repo"] = evt.repo;
  msg["title"] = evt.title;
  msg["user"] = evt.user;
  return toJson(msg);
}

void Dispatcher::dispatchIssue(const std::string& intent, const WakeupEvent& evt, const RequestOrigin& origin) {
  // Encoded before taking the lock, in case the request is queued.
  auto work = std::make_shared<const QueuedWork>(QueuedWork{evt, intent});
  auto text = std::make_shared<const std::string>(encodeQueuedEntry(*work));
  const std::string& matrixEventId = origin.matrixEventId;
  Outcome outcome = Outcome::Dropped;
  std::string chosen;
  std::string heldFor;
  size_t queueLength = 0;
  size_t position = 0;  // of the queued or updated entry, 1 for the oldest
  bool superseded = false;
  std::string ack;  // the owed acknowledgement to post once mu_ is released
  {
    std::unique_lock lock(mu_);
    awaitHandOverLocked(lock, evt.repo, evt.issue);
    if (origin.held) {
      // Offered again: decided here, under the same lock that removes it.
      auto it = std::find(ledger_.held.begin(), ledger_.held.end(), *origin.held);
      if (it == ledger_.held.end()) return;  // another offer decided it
      ledger_.held.erase(it);
    }

    SlotRecord* sticky = nullptr;
    if (!origin.anySlot) {
      for (auto& [name, record] : slots_) {
        const SlotState& s = record.state;
        if (s.busy() && s.assignedRepo == evt.repo && s.assignedIssue == evt.issue) {
          sticky = &record;
          break;
        }
      }
    }
    SlotRecord* owner = nullptr;
    if (sticky == nullptr && evt.issue != 0 && !shuttingDown_ && !origin.anySlot) {
      for (auto& [name, record] : slots_) {
        if (record.state.free() && !record.reserved && record.state.openedPR == evt.issue) {
          owner = &record;
          break;
        }
      }
    }

    // Records the dispatch (and the acknowledgement it will earn) with the
    // request's key before the slot is called, and saves: a crash after the
    // call then repeats it with the same delivery id instead of forgetting it.
    auto dispatchRecorded = [&](const SlotConfig& config, const std::string& ackBody, const char* failureLog,
                                std::string& ackId) -> Error {
      markHandledLocked(evt, matrixEventId);
      const std::string delivery = oweDispatchLocked(config.name, intent, evt);
      ackId = oweAckLocked(evt, "", config.name, ackBody, failureLog, delivery);
      publishLocked();
      save();
      Error err = postToSlot(config, dispatchMsg(intent, config.name, evt), delivery);
      forgetDispatchLocked(delivery);
      if (err) forgetAckLocked(ackId);
      return err;
    };
    auto holdFor = [&](const std::string& slotName) {
      markHandledLocked(evt, matrixEventId);
      holdLocked(slotName, intent, evt, origin);
      if (!origin.held) {
        ack = oweAckLocked(evt, "held", "",
                           fmt::format("**{}** cannot be reached right now — your request waits for it and will be "
                                       "handed over when it is back.",
                                       slotName),
                           "post held-ack comment failed");
      }
      outcome = Outcome::Held;
      heldFor = slotName;
    };

    if (sticky != nullptr) {
      const SlotConfig& config = sticky->state.config;
      // With a fleet secret the slot proves itself before it gets tokens again.
      Error proof = fleetSecret_.empty() ? Error() : verifySlotIdentity(config);
      if (proof) {
        logf("dispatcher: sticky slot {} identity check failed: {}", config.name, proof.message());
        holdFor(config.name);
      } else if (auto err = dispatchRecorded(config, fmt::format("**{}** received your follow-up: {}", config.name, intent),
                                             "post follow-up ack comment failed", ack)) {
        logf("dispatcher: sticky slot {} unreachable: {}", config.name, err.message());
        holdFor(config.name);
      } else {
        outcome = Outcome::FollowUp;
        chosen = config.name;
      }
    } else if (owner != nullptr) {
      const SlotConfig& config = owner->state.config;
      SlotState& s = owner->state;
      const SlotState before = s;
      if (auto err = verifySlotIdentity(config)) {
        logf("dispatcher: PR-owner slot {} identity check failed: {}", config.name, err.message());
        holdFor(config.name);
      } else {
        s.status = kStatusBusy;
        s.assignedIssue = evt.issue;
        s.assignedRepo = evt.repo;
        s.assignedAt = Time::now();
        s.openedPR = 0;
        if (auto err = dispatchRecorded(config, fmt::format("Picked up by **{}** — I'll get started on: {}", config.name, intent),
                             "post PR-owner ack comment failed", ack)) {
          logf("dispatcher: PR-owner slot {} unreachable: {}", config.name, err.message());
          s = before;
          holdFor(config.name);
        } else {
          outcome = Outcome::PROwner;
          chosen = config.name;
        }
      }
    } else {
      for (auto& [name, record] : slots_) {
        if (shuttingDown_) break;  // queued and saved for after the restart
        if (!record.state.free() || record.reserved) continue;
        const SlotConfig& config = record.state.config;
        if (auto err = verifySlotIdentity(config)) {
          logf("dispatcher: slot {} identity check failed: {}", name, err.message());
          continue;
        }
        SlotState& s = record.state;
        const SlotState before = s;
        s.status = kStatusBusy;
        s.assignedIssue = evt.issue;
        s.assignedRepo = evt.repo;
        s.assignedAt = Time::now();
        if (auto err = dispatchRecorded(config, fmt::format("Picked up by **{}** — I'll get started on: {}", name, intent),
                             "post ack comment failed", ack)) {
          logf("dispatcher: slot {} unreachable: {}", name, err.message());
          s = before;
          continue;
        }
        outcome = Outcome::FreeSlot;
        chosen = name;
        break;
      }
      if (outcome == Outcome::Dropped) {
        markHandledLocked(evt, matrixEventId);
        outcome = Outcome::Queued;
        for (auto& entry : queue_) {
          ++position;
          if (entry.work->evt.repo == evt.repo && entry.work->evt.issue == evt.issue) {
            entry.work = std::move(work);
            entry.text = std::move(text);
            outcome = Outcome::Updated;
            break;
          }
        }
        if (outcome == Outcome::Queued) {
          queue_.push_back(QueueEntry{std::move(work), std::move(text), nextEntryId_++, false});
          position = queue_.size();
          ack = oweAckLocked(evt, "queued", "", queuedAnswer(position), "post queued-ack comment failed");
        } else {
          ack = oweAckLocked(evt, "queued", "", queueUpdateAnswer(intent, position),
                             "post queue-update-ack comment failed");
        }
        queueLength = queue_.size();
      }
    }
    if (outcome == Outcome::PROwner || outcome == Outcome::FreeSlot) {
      // An older request for this issue may still wait in the queue; left
      // there, a drain would hand it to a second slot while this one works on
      // the issue. The newer request supersedes it, as a queued update would.
      superseded = std::erase_if(queue_, [&](const QueueEntry& e) {
        return e.work->evt.repo == evt.repo && e.work->evt.issue == evt.issue;
      }) > 0;
    }
    publishLocked();
  }

  // A held request offered again is the same request: counted once, when held.
  if (metrics_ != nullptr && !(outcome == Outcome::Held && origin.held)) {
    static constexpr const char* kOutcomeLabel[] = {"dropped", "follow_up", "picked_up", "picked_up",
                                                    "queued",  "updated",   "held"};
    metrics_->dispatches.add({kOutcomeLabel[static_cast<int>(outcome)]});
  }
  save();
  if (superseded) {
    logf("dispatcher: removed the queued request for issue={} repo={}: superseded by the request handed to slot={}",
         evt.issue, evt.repo, chosen);
  }

  switch (outcome) {
    case Outcome::FollowUp:
      logf("dispatcher: routed follow-up for issue={} repo={} to existing slot={}", evt.issue, evt.repo, chosen);
      break;
    case Outcome::PROwner:
      logf("dispatcher: routed PR follow-up for issue={} repo={} to PR-owner slot={}", evt.issue, evt.repo, chosen);
      break;
    case Outcome::FreeSlot:
      logf("dispatcher: assigned issue={} repo={} to slot={}", evt.issue, evt.repo, chosen);
      break;
    case Outcome::Queued:
      logf("dispatcher: queued issue={} repo={} (queue len={})", evt.issue, evt.repo, queueLength);
      break;
    case Outcome::Updated:
      logf("dispatcher: updated queued intent for issue={} repo={}", evt.issue, evt.repo);
      break;
    case Outcome::Held:
      if (!origin.held) {
        logf("dispatcher: kept the request for issue={} repo={} for slot={} until it can be reached", evt.issue,
             evt.repo, heldFor);
      }
      break;
    case Outcome::Dropped:
      break;
  }
  if (!ack.empty()) postOwedAck(ack);
}

}  // namespace tovan::dispatcher
