// The catch-up part of what a running dispatcher lists on /slots and what
// `dispatcher status` shows of it: the position its catch-up of Forgejo
// comments has reached, whether a Matrix position is kept, and what it still
// owes (dispatches, acknowledgements, requests held for their slots).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"
#include "core/time.h"
#include "dispatcher/ledger.h"

namespace tovan::dispatcher {

struct CatchUpStatus {
  bool listed = false;             // the listing had the "catch_up" key
  std::optional<Time> position;    // "position": comments handled up to here; null before the first round
  bool matrixPositionKept = false; // "matrix_position_kept"
  int64_t dispatchesOwed = 0;      // "dispatches_owed"
  int64_t acksOwed = 0;            // "acks_owed"
  int64_t held = 0;                // "held_for_slots"
};

// The "catch_up" object of the /slots listing; null when the ledger holds
// nothing to show (a dispatcher without catch-up).
OrderedJson catchUpListing(const Ledger& ledger);

// Reads "catch_up" from a /slots body (absent: listed is false).
Result<CatchUpStatus> readCatchUpStatus(std::string_view slotsBody);

// One line for the table ("Catch-up: ..."), with a line feed; "" when not listed.
std::string formatCatchUpLine(const CatchUpStatus& status, Time now);

// The status document with "catch_up" added after "slots" (when listed).
std::string withCatchUpJson(const std::string& document, const CatchUpStatus& status);

}  // namespace tovan::dispatcher
