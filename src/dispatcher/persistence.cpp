// The state file: save after every change, load once at start-up.
#include <cerrno>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <algorithm>

#include <fmt/format.h>

#include "core/file.h"
#include "core/log.h"
#include "core/quote.h"
#include "dispatcher/dispatcher.h"
#include "dispatcher/keep_aside.h"
#include "dispatcher/state_file.h"

namespace tovan::dispatcher {

namespace {

// What the operator can do about a state file refused for safety.
std::string untrustedStateFileRemedy(const Error& why, const std::string& path) {
  const std::string& text = why.message();
  std::string fix;
  if (text.find("is a symbolic link") != std::string::npos) {
    fix = "remove the link (rm " + path + ")";
  } else if (text.find("is writable by group or others") != std::string::npos) {
    fix = "make it writable by its owner only (chmod go-w " + path + ")";
  } else if (text.find("is owned by uid") != std::string::npos) {
    fix = "give it to this user (chown) or remove it";
  } else {
    fix = "remove it";
  }
  return fix + ", or choose another file with --state-file; the dispatcher neither restores nor replaces such a file";
}

}  // namespace

void Dispatcher::save() {
  if (stateFile_.empty()) return;
  std::lock_guard saveLock(saveMu_);
  // The published view is the committed state, taken under mu_ by the
  // change that published it; every change publishes before it saves.
  std::shared_ptr<const View> snapshot = view();
  std::map<std::string, PersistedSlot> slots;
  for (const auto& [name, slot] : snapshot->slots) slots.emplace(name, PersistedSlot::from(slot));
  std::string bytes;
  try {
    bytes = encodeState(slots, snapshot->queueText, *snapshot->ledger);
  } catch (const std::exception& e) {
    logf("dispatcher: save: marshal failed: {}", e.what());
    return;
  }
  if (!stateFileDistrust_.empty()) {
    if (!distrustLogged_) {
      logf("dispatcher: save: not replacing the state file, which was refused at start-up ({}); "
           "state is kept in memory only until it is removed and the dispatcher restarted",
           stateFileDistrust_);
      distrustLogged_ = true;
    }
    return;
  }
  if (stateFileProtected_) {
    logf("dispatcher: save: write failed: {} does not parse and could not be kept aside; "
         "not replacing it until it is moved away and the dispatcher restarted",
         stateFile_);
    return;
  }
  AtomicWriteStep step{};
  // Comment text and issue titles of possibly private repositories: the
  // owner's alone.
  if (auto err = writeFileAtomic(stateFile_, bytes, 0600, Durability::Synced, &step)) {
    logf("dispatcher: save: {} failed: {}", step == AtomicWriteStep::Write ? "write" : "rename", err.message());
  }
}

Error Dispatcher::load() {
  if (stateFile_.empty()) return {};
  // The default path lies in a directory every local account can write, so
  // only a file that no one else can have written or redirected is restored.
  auto bytes = readOwnFile(stateFile_);
  if (!bytes) {
    if (bytes.error().is(std::errc::no_such_file_or_directory)) return {};
    if (isUntrustedFile(bytes.error())) {
      logf("dispatcher: load: refusing the state file: {}; nothing restored", bytes.error().message());
      std::lock_guard saveLock(saveMu_);
      stateFileDistrust_ = bytes.error().message();
      return Error::wrapAs("refusing the state file: " + bytes.error().message() + "; " +
                               untrustedStateFileRemedy(bytes.error(), stateFile_),
                           bytes.error());
    }
    logf("dispatcher: load: read failed: {}", bytes.error().message());
    return {};
  }
  if (auto warning = narrowToOwner(stateFile_); !warning.empty()) {
    logf("dispatcher: load: warning: the state file holds comment text: {}", warning);
  }
  auto saved = decodeState(*bytes);
  if (!saved) {
    logf("dispatcher: load: unmarshal failed: {}", saved.error().message());
    // Keep the operator's evidence: the next save would replace the file.
    std::lock_guard saveLock(saveMu_);
    if (auto aside = moveAside(stateFile_)) {
      logf("dispatcher: load: kept the unreadable state file as {}", *aside);
    } else {
      logf("dispatcher: load: could not keep the unreadable state file aside: {}",
           aside.error().message());
      stateFileProtected_ = true;
    }
    return {};
  }

  std::vector<QueueEntry> restored;
  restored.reserve(saved->queue.size());
  for (auto& work : saved->queue) {
    restored.push_back(QueueEntry{work, std::make_shared<const std::string>(encodeQueuedEntry(*work)), 0, false});
  }

  std::unique_lock lock(mu_);
  for (const auto& [name, persisted] : saved->slots) {
    auto it = slots_.find(name);
    if (it == slots_.end()) {
      logf("dispatcher: load: ignoring state for unknown slot {}", quote(name));
      continue;
    }
    it->second.state.openedPR = persisted.openedPR;
    if (persisted.status != kStatusBusy) continue;
    const SlotConfig config = it->second.state.config;
    lock.unlock();
    Error err = verifySlotIdentity(config);
    lock.lock();
    SlotState& slot = slots_.at(name).state;
    if (!err) {
      slot.status = kStatusBusy;
      slot.assignedIssue = persisted.assignedIssue;
      slot.assignedRepo = persisted.assignedRepo;
      slot.assignedAt = persisted.assignedAt;
      logf("dispatcher: load: restored slot {} busy (issue={} repo={})", name,
           persisted.assignedIssue, persisted.assignedRepo);
    } else {
      logf("dispatcher: load: slot {} was busy (issue={}) but healthz failed ({}) — marking free",
           name, persisted.assignedIssue, err.message());
    }
  }
  if (!saved->queue.empty()) {
    for (auto& entry : restored) {
      entry.id = nextEntryId_++;
      queue_.push_back(std::move(entry));
    }
    logf("dispatcher: load: restored {} queued items", saved->queue.size());
  }
  restoreLedgerLocked(lock, std::move(saved->ledger));
  publishLocked();
  lock.unlock();
#if defined(__GLIBC__)
  // Reading a large state file parses it into a tree many times its size;
  // hand that memory back rather than keep it for the process's life.
  malloc_trim(0);
#endif
  return {};
}

void Dispatcher::restoreLedgerLocked(std::unique_lock<std::mutex>& lock, Ledger saved) {
  std::vector<OwedDispatch> owed = std::move(saved.owedDispatches);
  ledger_ = std::move(saved);
  ledger_.owedDispatches.clear();
  for (auto& d : owed) {
    d.inFlight = false;
    auto slot = slots_.find(d.slot);
    auto sameWork = [&](const SlotState& s) { return s.assignedRepo == d.evt.repo && s.assignedIssue == d.evt.issue; };
    if (slot != slots_.end() && slot->second.state.busy() && sameWork(slot->second.state)) {
      // The slot is back with the work it was given: the dispatch goes again.
      ledger_.owedDispatches.push_back(std::move(d));
      continue;
    }
    auto queued = std::find_if(queue_.begin(), queue_.end(), [&](const QueueEntry& e) {
      return e.work->evt.repo == d.evt.repo && e.work->evt.issue == d.evt.issue;
    });
    if (slot != slots_.end() && slot->second.state.free() && queued != queue_.end()) {
      // A drain was handing the entry over: finish the hand-over if the slot is there.
      const SlotConfig config = slot->second.state.config;
      lock.unlock();
      Error err = verifySlotIdentity(config);
      lock.lock();
      queued = std::find_if(queue_.begin(), queue_.end(), [&](const QueueEntry& e) {
        return e.work->evt.repo == d.evt.repo && e.work->evt.issue == d.evt.issue;
      });
      SlotState& s = slots_.at(d.slot).state;
      if (!err && s.free() && queued != queue_.end()) {
        s.status = kStatusBusy;
        s.assignedIssue = d.evt.issue;
        s.assignedRepo = d.evt.repo;
        s.assignedAt = Time::now();
        queue_.erase(queued);
        OwedAck& ack = ledger_.owedAcks.emplace_back();
        ack.id = "ack-" + d.delivery;
        ack.answers = d.evt.commentId;
        ack.repo = d.evt.repo;
        ack.issue = d.evt.issue;
        ack.slot = d.slot;
        ack.body = fmt::format("Picked up by **{}** — I'll get started on: {}", d.slot, d.intent);
        ack.since = Time::now().utc();
        ack.delivery = d.delivery;
        ack.mayBePosted = true;
        if (ack.repo.empty()) ledger_.owedAcks.pop_back();
        logf("dispatcher: load: finishing the hand-over of issue={} repo={} to slot {}", d.evt.issue, d.evt.repo,
             d.slot);
        ledger_.owedDispatches.push_back(std::move(d));
      } else {
        logf("dispatcher: load: the hand-over of issue={} repo={} to slot {} did not finish; it stays queued",
             d.evt.issue, d.evt.repo, d.slot);
      }
      continue;
    }
    // The slot is gone (or not back): the request is not lost, it waits in the queue.
    std::erase_if(ledger_.owedAcks, [&](const OwedAck& a) { return a.delivery == d.delivery; });
    if (queued == queue_.end()) {
      auto work = std::make_shared<const QueuedWork>(QueuedWork{d.evt, d.intent});
      queue_.insert(queue_.begin(),
                    QueueEntry{work, std::make_shared<const std::string>(encodeQueuedEntry(*work)), nextEntryId_++,
                               false});
    }
    logf("dispatcher: load: slot {} did not confirm the dispatch for issue={} repo={} and is not back; the request "
         "is queued again",
         d.slot, d.evt.issue, d.evt.repo);
  }
}

}  // namespace tovan::dispatcher
