// The Dispatcher's ledger operations: claiming and recording request keys,
// owing and settling dispatches and acknowledgements, holding requests for
// an unreachable slot, and the work resumed after a restart.
#include <algorithm>

#include <fmt/format.h>

#include "core/log.h"
#include "dispatcher/dispatcher.h"

namespace tovan::dispatcher {

namespace {

// A marker is looked for from a little before the acknowledgement was owed:
// Forgejo compares whole seconds, and clocks differ.
constexpr std::chrono::seconds kMarkerLookBack{5};
// An acknowledgement Forgejo refuses for this long is given up.
constexpr std::chrono::hours kKeepOwedAck{24};

// The fraction of a second is dropped and the result is in UTC: 100.9 minus 5 s gives 95.0, so the
// answer is never later than the exact one.
Time secondsBefore(Time t, std::chrono::seconds d) {
  return Time::fromUnix(t.unixSeconds() - d.count(), 0, 0).utc();
}

}  // namespace

// Looks only at recorded keys, not at claims in flight. A comment id of 0 and an empty event id
// mean there is no such key and match nothing. The caller holds mu_.
bool Dispatcher::handledLocked(const WakeupEvent& evt, const std::string& matrixEventId) const {
  if (evt.commentId != 0 && ledger_.handledComments.count(evt.commentId) != 0) return true;
  return !matrixEventId.empty() && ledger_.handledMatrixEvents.count(matrixEventId) != 0;
}

// Reserves both keys or neither, in memory only. False means the request was already acted on or
// another thread is working on it. A successful claim stays until releaseClaim.
bool Dispatcher::claimLocked(const WakeupEvent& evt, const std::string& matrixEventId) {
  if (handledLocked(evt, matrixEventId)) return false;
  if (evt.commentId != 0 && !commentsInFlight_.insert(evt.commentId).second) return false;
  if (!matrixEventId.empty() && !matrixEventsInFlight_.insert(matrixEventId).second) {
    // The caller gets false and so has no claim to release; a comment id left here would block
    // that comment for as long as the process runs.
    if (evt.commentId != 0) commentsInFlight_.erase(evt.commentId);
    return false;
  }
  return true;
}

// Takes mu_ itself, unlike claimLocked. Once the claim is gone only the handled record stops a
// duplicate, so a request that was acted on must go through markHandledLocked first.
void Dispatcher::releaseClaim(const WakeupEvent& evt, const std::string& matrixEventId) {
  std::lock_guard lock(mu_);
  if (evt.commentId != 0) commentsInFlight_.erase(evt.commentId);
  if (!matrixEventId.empty()) matrixEventsInFlight_.erase(matrixEventId);
}

// Prunes before adding, so the maps stay bounded by the catch-up window. It changes memory only:
// publishing and saving are left to the caller, who can then put the keys and their effect in one
// save.
void Dispatcher::markHandledLocked(const WakeupEvent& evt, const std::string& matrixEventId) {
  const Time now = Time::now().utc();
  ledger_.pruneHandled(secondsBefore(now, catchUpMaxAge_));
  if (evt.commentId != 0) ledger_.handledComments[evt.commentId] = now;
  if (!matrixEventId.empty()) ledger_.handledMatrixEvents[matrixEventId] = now;
}

std::string Dispatcher::oweDispatchLocked(const std::string& slot, const std::string& intent,
                                          const WakeupEvent& evt) {
  const Time now = Time::now();
  // Unique across restarts: the time of the first try and a counter.
  std::string delivery = fmt::format("dispatch-{}.{:09}-{}", now.unixSeconds(), now.nanos(), nextDelivery_++);
  // Starts as in flight because the caller makes the first try; resendOwedDispatches passes over
  // it until that flag is cleared. The flag is not saved, so it does not survive a restart.
  ledger_.owedDispatches.push_back(OwedDispatch{delivery, slot, intent, evt, true});
  return delivery;
}

void Dispatcher::forgetDispatchLocked(const std::string& delivery) {
  std::erase_if(ledger_.owedDispatches, [&](const OwedDispatch& d) { return d.delivery == delivery; });
}

// Only queues the acknowledgement and returns its id. The caller saves first and then hands the id
// to postOwedAck, outside the lock.
std::string Dispatcher::oweAckLocked(const WakeupEvent& evt, const std::string& kind, const std::string& slot,
                                     const std::string& body, const char* failureLog,
                                     const std::string& delivery) {
  // Without a repository there is no issue to comment on, as for a chat request from
  // matrixRequestEvent. postOwedAcks skips the empty id.
  if (evt.repo.empty()) return "";
  OwedAck ack;
  const Time now = Time::now();
  ack.id = fmt::format("ack-{}.{:09}-{}", now.unixSeconds(), now.nanos(), nextDelivery_++);
  ack.answers = evt.commentId;
  ack.kind = kind;
  ack.repo = evt.repo;
  ack.issue = evt.issue;
  ack.slot = slot;
  ack.body = body;
  ack.since = now.utc();
  ack.delivery = delivery;
  ack.failureLog = failureLog;
  ledger_.owedAcks.push_back(std::move(ack));
  // ack has been moved from, so the id is read from the stored element.
  return ledger_.owedAcks.back().id;
}

void Dispatcher::forgetAckLocked(const std::string& id) {
  std::erase_if(ledger_.owedAcks, [&](const OwedAck& a) { return a.id == id; });
}

void Dispatcher::holdLocked(const std::string& slot, const std::string& intent, const WakeupEvent& evt,
                            const RequestOrigin& origin) {
  // A request that is held again keeps its first time. One waiting since 12:00 that is offered and
  // held again at 12:05 still counts from 12:00; a fresh time would let it wait forever.
  ledger_.held.push_back(HeldRequest{slot, intent, evt, origin.held ? origin.held->since : Time::now().utc()});
}

// Works in three steps: claim the entry under mu_, talk to Forgejo without the lock, then settle
// the entry under mu_ again. The middle step uses a copy, since the vector may change meanwhile.
void Dispatcher::postOwedAck(const std::string& id) {
  OwedAck ack;
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(ledger_.owedAcks.begin(), ledger_.owedAcks.end(),
                           [&](const OwedAck& a) { return a.id == id; });
    if (it == ledger_.owedAcks.end() || it->inFlight) return;
    // The dispatch it announces comes first.
    const bool dispatchOwed = !it->delivery.empty() &&
                              std::any_of(ledger_.owedDispatches.begin(), ledger_.owedDispatches.end(),
                                          [&](const OwedDispatch& d) { return d.delivery == it->delivery; });
    // Stays owed and unclaimed, so a later resumeOwedWork can post it once the dispatch has been
    // settled.
    if (dispatchOwed) return;
    it->inFlight = true;
    ack = *it;
  }
  ForgejoCommenter* commenter = ack.slot.empty() ? commenter_.get() : commenterFor(ack.slot);
  Error err;
  bool found = false;
  if (commenter == nullptr) {
    found = true;  // nobody to post it: nothing is owed
  } else if (const std::string marker = ackMarker(ack); ack.mayBePosted && !marker.empty()) {
    auto has = commenter->HasComment(ack.repo, ack.issue, marker, secondsBefore(ack.since, kMarkerLookBack));
    if (!has) {
      // A failed lookup counts as a failed try. Posting without knowing the answer could put the
      // same comment on the issue twice.
      err = has.error();
    } else if (*has) {
      found = true;
      if (ack.answers != 0) {
        logf("dispatcher: acknowledgement of comment {} on {}#{} was already posted; not posting it again",
             ack.answers, ack.repo, ack.issue);
      } else {
        logf("dispatcher: acknowledgement {} on {}#{} was already posted; not posting it again", ack.id, ack.repo,
             ack.issue);
      }
    }
  }
  if (!err && !found) err = commenter->PostComment(ack.repo, ack.issue, ackBodyWithMarker(ack));
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    // Searched again by id, because iterators from the first lookup may be invalid after the lock
    // was dropped.
    auto it = std::find_if(ledger_.owedAcks.begin(), ledger_.owedAcks.end(),
                           [&](const OwedAck& a) { return a.id == id; });
    if (it != ledger_.owedAcks.end()) {
      if (!err) {
        ledger_.owedAcks.erase(it);
        changed = true;
      } else {
        logf("dispatcher: {}: {}", ack.failureLog, err.message());
        it->inFlight = false;
        it->mayBePosted = true;  // a try that failed may still have been written
        // Age matters only after a failure, so even an entry older than the limit gets one more
        // try. One owed since 09:00 survives a failure at 08:59 the next day but not one at 09:01.
        if (ack.since < secondsBefore(Time::now(), kKeepOwedAck)) {
          logf("dispatcher: giving up the acknowledgement on {}#{} after {}h", ack.repo, ack.issue,
               kKeepOwedAck.count());
          ledger_.owedAcks.erase(it);
          changed = true;
        }
      }
      if (changed) publishLocked();
    }
  }
  // A failed try that stays owed changes only unsaved flags, so there is nothing to write.
  if (changed) save();
}

void Dispatcher::postOwedAcks(const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    if (!id.empty()) postOwedAck(id);
  }
}

// Claims every idle entry in one pass under mu_, then sends the copies one by one without the
// lock. Entries added meanwhile are not in this pass.
void Dispatcher::resendOwedDispatches() {
  std::vector<OwedDispatch> owed;
  {
    std::lock_guard lock(mu_);
    for (auto& d : ledger_.owedDispatches) {
      if (d.inFlight) continue;
      d.inFlight = true;
      owed.push_back(d);
    }
  }
  for (const auto& d : owed) {
    auto config = configs_.find(d.slot);
    // A slot that is no longer configured counts as a failed try: the dispatch stays owed and is
    // tried again on the next pass.
    Error err = config == configs_.end()
                    ? Error::make("no such slot")
                    : postToSlot(config->second, dispatchMsg(d.intent, d.slot, d.evt), d.delivery);
    {
      std::lock_guard lock(mu_);
      if (!err) {
        forgetDispatchLocked(d.delivery);
        publishLocked();
      } else {
        // Clearing the flag lets a later pass pick the entry up. It is found by delivery id, since
        // its place in the vector may have shifted.
        for (auto& o : ledger_.owedDispatches) {
          if (o.delivery == d.delivery) o.inFlight = false;
        }
      }
    }
    if (err) {
      logf("dispatcher: owed dispatch {} to slot {} (issue={} repo={}) failed again: {}", d.delivery, d.slot,
           d.evt.issue, d.evt.repo, err.message());
      continue;
    }
    // Saved after each success, so a crash halfway through repeats no dispatch whose removal was
    // already written.
    save();
    logf("dispatcher: sent the owed dispatch {} to slot {} (issue={} repo={})", d.delivery, d.slot, d.evt.issue,
         d.evt.repo);
  }
}

void Dispatcher::offerHeldRequests() {
  std::vector<HeldRequest> held;
  {
    std::lock_guard lock(mu_);
    // A copy, because dispatchIssue is called without mu_ and holdLocked may append to the vector
    // meanwhile.
    held = ledger_.held;
  }
  const Time now = Time::now();
  for (const auto& h : held) {
    RequestOrigin origin;
    origin.held = h;
    const auto waited = std::chrono::seconds(now.unixSeconds() - h.since.unixSeconds());
    // Counted in whole seconds, bound included: held at 100.9 and offered at 160.1 counts as 60 s
    // and meets a bound of 60 s.
    origin.anySlot = waited >= heldBound_;
    dispatchIssue(h.intent, h.evt, origin);
  }
}

// The order matters. postOwedAck refuses an acknowledgement whose dispatch is still owed, so
// sending dispatches first lets their acknowledgements go out in the same pass.
void Dispatcher::resumeOwedWork() {
  if (shuttingDown_) return;
  resendOwedDispatches();
  std::vector<std::string> acks;
  {
    std::lock_guard lock(mu_);
    for (const auto& a : ledger_.owedAcks) {
      if (!a.inFlight) acks.push_back(a.id);
    }
  }
  postOwedAcks(acks);
  offerHeldRequests();
}

std::string Dispatcher::matrixPosition() const {
  std::lock_guard lock(mu_);
  return ledger_.matrixNextBatch;
}

void Dispatcher::recordMatrixPosition(const std::string& nextBatch) {
  {
    std::lock_guard lock(mu_);
    // Returns from the whole method, so a sync that brought no new position costs no write, and an
    // empty one never erases the stored position.
    if (nextBatch.empty() || nextBatch == ledger_.matrixNextBatch) return;
    ledger_.matrixNextBatch = nextBatch;
    publishLocked();
  }
  save();
}

// Sees recorded events only; one that is claimed but not yet recorded still gives false.
bool Dispatcher::matrixEventHandled(const std::string& eventId) const {
  std::lock_guard lock(mu_);
  return ledger_.handledMatrixEvents.count(eventId) != 0;
}

}  // namespace tovan::dispatcher
