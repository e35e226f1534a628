// The state file's document: every slot's persisted fields and the queue,
// encoded with two-space indentation, slot names in byte order, and "queue"
// written as null when empty. It never holds a token.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/time.h"
#include "dispatcher/ledger.h"
#include "dispatcher/records.h"

namespace tovan::dispatcher {

struct PersistedSlot {
  std::string status;         // "status", always
  int64_t assignedIssue = 0;  // "assigned_issue", left out when 0
  std::string assignedRepo;   // "assigned_repo", left out when empty
  Time assignedAt;            // "assigned_at", always (zero time included)
  int64_t openedPR = 0;       // "opened_pr", left out when 0

  static PersistedSlot from(const SlotState& slot);
};

struct DispatcherState {
  std::map<std::string, PersistedSlot> slots;               // "slots"
  std::vector<std::shared_ptr<const QueuedWork>> queue;     // "queue", oldest first
  Ledger ledger;  // the keys after "queue", each left out when empty (ledger.h)
};

// The document, byte for byte as it is written (no final line feed).
std::string encodeState(const DispatcherState& state);

// The text of one queued entry as it stands inside the document's "queue".
// The dispatcher encodes each entry once, when it is queued, so that a save
// of a long queue only joins texts.
std::string encodeQueuedEntry(const QueuedWork& work);

// The document from the slots and entries encoded by encodeQueuedEntry.
std::string encodeState(const std::map<std::string, PersistedSlot>& slots,
                        const std::vector<std::shared_ptr<const std::string>>& queue,
                        const Ledger& ledger = {});

// Reads a document written by encodeState (or by hand); unknown keys are
// ignored, a wrong-typed value fails the whole document.
Result<DispatcherState> decodeState(std::string_view text);

}  // namespace tovan::dispatcher
