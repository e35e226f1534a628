// Pending buffer with its drain window and its bound.
#include "agent/pending_queue.h"

#include <iterator>

#include <fmt/format.h>

#include "core/json.h"

namespace tovan::agent {

PendingQueue::PendingQueue(std::chrono::milliseconds ttl, Clock now, Limits limits,
                           std::function<void(std::string_view)> warn)
    : ttl_(ttl), now_(std::move(now)), limits_(limits), warn_(std::move(warn)) {}

void PendingQueue::Enqueue(std::string raw) {
  bool warnNow = false;
  {
    std::lock_guard lock(mu_);
    // Until the first drain there is no window and everything is kept. With a ttl of 5000 ms, a
    // notification 5000 ms after a drain is discarded and one at 5001 ms is kept.
    if (lastDrain_ && now_() - *lastDrain_ <= ttl_) return;
    bytes_ += raw.size();
    events_.push_back(std::move(raw));
    // The newest notification always stays, however large.
    while (events_.size() > 1 && (events_.size() > limits_.maxEntries || bytes_ > limits_.maxBytes)) {
      bytes_ -= events_.front().size();
      events_.pop_front();
      // Only the first drop since the last drain sets warnNow; Drain() resets overflowing_ and so
      // allows the next warning.
      if (!overflowing_) warnNow = overflowing_ = true;
    }
  }
  // Called after the lock is released, so a slow warn_ does not hold up other callers of the
  // queue.
  if (warnNow && warn_) {
    warn_(fmt::format("warning: pending buffer full ({} notifications or {} MiB); dropping the oldest until the "
                      "next /pending",
                      limits_.maxEntries, limits_.maxBytes >> 20));
  }
}

std::vector<std::string> PendingQueue::Drain() {
  std::lock_guard lock(mu_);
  std::vector<std::string> out(std::make_move_iterator(events_.begin()), std::make_move_iterator(events_.end()));
  events_.clear();
  bytes_ = 0;
  overflowing_ = false;
  // Set even when nothing was buffered, so an empty drain opens a window too.
  lastDrain_ = now_();
  return out;
}

std::string pendingAnswer(const std::vector<std::string>& notifications) {
  std::string out = "[";
  for (size_t i = 0; i < notifications.size(); ++i) {
    if (i > 0) out += ',';
    out += parseOrderedJson(notifications[i]) ? compactJsonText(notifications[i])
                                              : toJson(OrderedJson(notifications[i]));
  }
  out += ']';
  return out;
}

}  // namespace tovan::agent
