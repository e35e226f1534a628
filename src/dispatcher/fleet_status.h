// What `dispatcher status` shows: the slots and the queue as a running
// dispatcher lists them on /slots and /queue, read back into records, and
// the two ways of printing them (a table for people, one JSON document for
// scripts).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/time.h"
#include "dispatcher/fleet_health.h"

namespace tovan::dispatcher {

struct SlotStatus {
  std::string name;
  std::string url;     // the slot's wakeup base URL
  std::string status;  // "free" or "busy"
  std::string repo;    // empty when none (free, or a chat request)
  int64_t issue = 0;
  Time assignedAt;     // zero time when not assigned
  int64_t openedPR = 0;
  Time stopAt;         // when --max-busy stops the work; zero time when it will not
};

struct QueuedStatus {
  std::string event;
  std::string repo;  // empty for a chat request
  int64_t issue = 0;
  std::string user;
  std::string intent;
};

struct FleetStatus {
  std::vector<SlotStatus> slots;  // in the dispatcher's order (slot names in byte order)
  std::vector<QueuedStatus> queue;  // oldest first
  FleetHealth health;               // not available from a dispatcher without /health
};

// The body of a GET of /slots. Anything but the listing's shape is an error.
Result<std::vector<SlotStatus>> readSlotListing(std::string_view body);
// The body of a GET of /queue.
Result<std::vector<QueuedStatus>> readQueueListing(std::string_view body);

// The slot table (each slot's STATUS as its listener was last found, see
// slotStatusCell), the relay and own-login lines, a blank line and the
// queue table (or "Queue: empty").
// "BUSY FOR" counts from each busy slot's assignment to `now`; "STOP IN",
// shown only when some slot has a stop time (the dispatcher runs with
// --max-busy), counts from `now` to that time. When `width`
// is not 0, each intent is cut (with "...") so that its line fits in that
// many characters. Control characters in any value are shown as spaces, so a
// comment cannot move the cursor or change the terminal's state.
std::string formatFleetTable(const FleetStatus& fleet, Time now, std::size_t width);

// One indented JSON document with every key always present:
// {"queue": [{"position","repo","issue","user","intent","event"}...],
//  "slots": [{"name","status","repo","issue","assigned_at","opened_pr","url","stop_at","health"}...],
//  "relay": {...}, "own_logins": {...}} (the last three as in fleet_health.h; null without health).
// "assigned_at" is null when the slot is not assigned, "stop_at" when
// --max-busy will not stop its work. Ends with a line feed.
std::string formatFleetJson(const FleetStatus& fleet);

}  // namespace tovan::dispatcher
