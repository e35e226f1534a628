// The max-busy watchdog: finding overdue work, stopping it, telling the requester.
#include "dispatcher/max_busy.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "core/duration.h"
#include "core/log.h"
#include "dispatcher/dispatcher.h"

namespace tovan::dispatcher {

using namespace std::chrono_literals;

// A limit of 1 min gives 3 s; 1 h would give 180 s and is cut to 30 s; 1 s would give 50 ms and is
// raised to 100 ms.
std::chrono::milliseconds maxBusyCheckPeriod(std::chrono::nanoseconds maxBusy) {
  auto period = std::chrono::duration_cast<std::chrono::milliseconds>(maxBusy / 20);
  return std::clamp<std::chrono::milliseconds>(period, 100ms, 30s);
}

// Adds whole seconds and nanoseconds separately and carries over: 10.9 s plus 1.2 s makes
// 1,100,000,000 ns, which becomes 12 s and 100,000,000 ns.
Time timeAfter(Time start, std::chrono::nanoseconds length) {
  const int64_t total = static_cast<int64_t>(start.nanos()) + length.count() % 1'000'000'000LL;
  int64_t seconds = start.unixSeconds() + length.count() / 1'000'000'000LL + total / 1'000'000'000LL;
  int64_t nanos = total % 1'000'000'000LL;
  // The remainder keeps its sign in C++, so a negative length can leave negative nanoseconds; one
  // second is borrowed to bring them back into range.
  if (nanos < 0) {
    nanos += 1'000'000'000LL;
    --seconds;
  }
  Time after = Time::fromUnix(seconds, static_cast<int32_t>(nanos), start.offsetSeconds());
  return start.isUTC() ? after.utc() : after;
}

std::string maxBusyStopAnswer(const std::string& slot, std::chrono::nanoseconds maxBusy) {
  return fmt::format(
      "Stopped the work on this issue after {}: **{}** was still busy, and this dispatcher stops work that "
      "runs longer than that. To ask again, write a new `/claude <intent>` comment.",
      formatDuration(maxBusy), slot);
}

// No deadline when the limit is off, the slot is idle or its assignment time is unknown, so
// stopOverdueWork leaves such slots alone.
std::optional<Time> Dispatcher::maxBusyDeadline(const SlotState& slot) const {
  if (maxBusy_ <= std::chrono::nanoseconds::zero() || !slot.busy() || slot.assignedAt.isZero()) {
    return std::nullopt;
  }
  return timeAfter(slot.assignedAt, maxBusy_);
}

void Dispatcher::stopOverdueWork(Time now) {
  if (maxBusy_ <= std::chrono::nanoseconds::zero()) return;
  std::vector<std::string> stopped;
  std::vector<std::string> acks;  // owed in the save that frees the slots
  {
    std::lock_guard lock(mu_);
    for (auto& [name, record] : slots_) {
      SlotState& s = record.state;
      auto deadline = maxBusyDeadline(s);
      // Strictly later: work assigned at 10:00 with a limit of 2 h is not stopped at 12:00
      // exactly.
      if (!deadline || !(*deadline < now)) continue;
      logf("dispatcher: slot {} busy on issue={} repo={} for longer than --max-busy {} — stopping", name,
           s.assignedIssue, s.assignedRepo, formatDuration(maxBusy_));
      WakeupEvent work;  // only the repository and issue, for the comment
      // Copied before stopSlotLocked, which gets the state by reference and may change it.
      work.repo = s.assignedRepo;
      work.issue = s.assignedIssue;
      stopSlotLocked(name, s);
      stopped.push_back(name);
      if (auto id = oweAckLocked(work, kMaxBusyAckKind, "", maxBusyStopAnswer(name, maxBusy_),
                                 "post max-busy stop comment failed");
          !id.empty()) {
        acks.push_back(std::move(id));
      }
    }
    if (!stopped.empty()) publishLocked();
  }
  if (stopped.empty()) return;
  // Saved before posting, so a crash in between leaves the comment owed, not lost.
  save();
  postOwedAcks(acks);
  startDrain();
}

}  // namespace tovan::dispatcher
