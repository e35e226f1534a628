// The dispatcher's records: a slot's fixed configuration, its live state, and
// a request waiting in the queue.
#pragma once

#include <cstdint>
#include <string>

#include "core/time.h"
#include "identity/wakeup_event.h"

namespace tovan::dispatcher {

inline constexpr const char* kStatusFree = "free";
inline constexpr const char* kStatusBusy = "busy";

// One slot as configured with --slot (and --slot-token); fixed after start-up.
struct SlotConfig {
  std::string name;   // key of the slot map; normally the worktree directory name
  std::string url;    // base URL of the slot's wakeup listener
  std::string token;  // the slot's own Forgejo token; may be empty, never logged or saved

  friend bool operator==(const SlotConfig&, const SlotConfig&) = default;
};

// A slot's live record. Only "free" and "busy" are ever stored in status.
struct SlotState {
  SlotConfig config;
  std::string status = kStatusFree;
  int64_t assignedIssue = 0;
  std::string assignedRepo;
  Time assignedAt;  // zero time when nothing was ever assigned
  int64_t openedPR = 0;

  bool busy() const { return status == kStatusBusy; }
  bool free() const { return status == kStatusFree; }
};

// A request that found no slot: the event that carried it and its intent.
struct QueuedWork {
  WakeupEvent evt;
  std::string intent;

  friend bool operator==(const QueuedWork&, const QueuedWork&) = default;
};

}  // namespace tovan::dispatcher
