// Construction of the Dispatcher and the helpers its operations share.
#include "dispatcher/dispatcher.h"

#include "core/log.h"
#include "dispatcher/dispatcher_metrics.h"

namespace tovan::dispatcher {

// Constructs the dispatcher and supplies the snapshot, waiting and commenter helpers its
// operations use. State changed under mu_ becomes visible to readers once publishLocked has
// swapped in a new View; view() takes only viewMu_ to fetch it.
std::unique_ptr<Dispatcher> NewDispatcher(DispatcherConfig config) {
  return std::unique_ptr<Dispatcher>(new Dispatcher(std::move(config)));
}

Dispatcher::Dispatcher(DispatcherConfig config)
    : repo_(std::move(config.repo)),
      selfURL_(std::move(config.selfURL)),
      relayURL_(std::move(config.relayURL)),
      matrixBotToken_(std::move(config.matrixBotToken)),
      commenter_(std::move(config.commenter)),
      authorizer_(std::move(config.authorizer)),
      confirmer_(std::move(config.confirmer)),
      client_(std::make_unique<HttpClient>(config.slotTimeout)),
      fleetSecret_(std::move(config.fleetSecret)),
      maxBusy_(config.maxBusy),
      stateFile_(std::move(config.stateFile)),
      health_(config.health ? std::move(config.health) : std::make_shared<HealthBoard>()),
      catchUp_(std::move(config.catchUp)),
      issueTitle_(std::move(config.issueTitle)),
      catchUpMaxAge_(config.catchUpMaxAge),
      heldBound_(config.heldBound),
      metrics_(std::move(config.metrics)) {
  // A later configuration with the same name replaces an earlier one.
  for (const auto& slot : config.slots) configs_[slot.name] = slot;
  // The cast gives null for a missing commenter or one of another kind. No slot commenters are
  // made then, and commenterFor falls back to commenter_, which may itself be null.
  auto* http = dynamic_cast<HTTPCommenter*>(commenter_.get());
  for (const auto& [name, slot] : configs_) {
    SlotRecord record;
    record.state.config = slot;
    slots_.emplace(name, std::move(record));
    if (!slot.token.empty() && http != nullptr) {
      slotCommenters_[name] = std::make_shared<HTTPCommenter>(http->BaseURL, slot.token, http->Client);
    }
  }
  // Publishing here means view() has a snapshot to return from the start, not a null pointer.
  std::lock_guard lock(mu_);
  publishLocked();
}

// Waiting in the body lets tasks that use this object finish before its members are destroyed.
Dispatcher::~Dispatcher() { tasks_.wait(); }

void Dispatcher::publishLocked() {
  auto view = std::make_shared<View>();
  for (const auto& [name, record] : slots_) view->slots.emplace(name, record.state);
  view->queue.reserve(queue_.size());
  view->queueText.reserve(queue_.size());
  for (const auto& entry : queue_) {
    view->queue.push_back(entry.work);
    view->queueText.push_back(entry.text);
    view->queueSince.push_back(entry.since);
  }
  view->ledger = std::make_shared<const Ledger>(ledger_);
  // The copy is built before viewMu_ is taken, so readers wait only for the pointer swap. A reader
  // still holding the former view keeps it unchanged.
  std::lock_guard lock(viewMu_);
  view_ = std::move(view);
}

std::shared_ptr<const Dispatcher::View> Dispatcher::view() const {
  std::lock_guard lock(viewMu_);
  return view_;
}

bool Dispatcher::handOverInFlightLocked(const std::string& repo, int64_t issue) const {
  for (const auto& entry : queue_) {
    if (entry.handingOver && entry.work->evt.repo == repo && entry.work->evt.issue == issue) {
      return true;
    }
  }
  return false;
}

void Dispatcher::awaitHandOverLocked(std::unique_lock<std::mutex>& lock, const std::string& repo,
                                     int64_t issue) {
  // The wait releases mu_, so slot or queue state read before this call may be stale afterwards
  // and must be looked up again.
  handOverDone_.wait(lock, [&] { return !handOverInFlightLocked(repo, issue); });
}

ForgejoCommenter* Dispatcher::commenterFor(const std::string& slotName) const {
  if (auto it = slotCommenters_.find(slotName); it != slotCommenters_.end()) return it->second.get();
  return commenter_.get();
}

void Dispatcher::startDrain() {
  tasks_.start([this] { tryDrainQueue(); });
}

}  // namespace tovan::dispatcher
