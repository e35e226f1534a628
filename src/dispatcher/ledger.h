// The dispatcher's ledger: what it has acted on and what it still owes, kept
// in the state file beside slots and queue so that a restart (a kill -9
// included) neither forgets a request nor acts on one twice.
//
// - handled comments and Matrix events: the keys of everything acted on,
//   recorded in the same save as the assignment or queue entry they caused
//   and kept for the catch-up window;
// - owed dispatches: saved before the slot is called, removed once it
//   answered; after a restart they are sent again with the same delivery id,
//   which the listener writes once;
// - owed acknowledgements: saved with the change they report; one that may
//   already have been posted (before a crash, or by a try that timed out) is
//   posted only when the issue holds no comment with its marker;
// - held requests: a follow-up whose sticky slot, or a pull-request comment
//   whose owner slot, could not be reached, kept for that slot;
// - the catch-up position (Forgejo comments) and the Matrix sync position.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"
#include "core/time.h"
#include "identity/wakeup_event.h"

namespace tovan::dispatcher {

struct OwedDispatch {
  std::string delivery;  // "delivery": the X-Tovan-Delivery id, the same on every try
  std::string slot;      // "slot"
  std::string intent;    // "intent"
  WakeupEvent evt;       // "evt"
  // Not saved: a try is running on some thread; nobody else sends it meanwhile.
  bool inFlight = false;

  friend bool operator==(const OwedDispatch& a, const OwedDispatch& b) {
    return a.delivery == b.delivery && a.slot == b.slot && a.intent == b.intent && a.evt == b.evt;
  }
};

struct OwedAck {
  std::string id;         // "id": this acknowledgement's own key (no two owed share one)
  int64_t answers = 0;    // "answers": the comment it answers, named by its marker; 0 for none
  std::string kind;       // "kind": "" for a pick-up or follow-up, "queued", "held", "stop", "max-busy"
  std::string repo;       // "repo"
  int64_t issue = 0;      // "issue"
  std::string slot;       // "slot": whose identity posts it; "" for the dispatcher's own
  std::string body;       // "body": the text without its marker
  Time since;             // "since": when it was owed (the marker is looked for from then on)
  std::string delivery;   // "delivery": the owed dispatch it announces, posted only after it; "" for none
  // Not saved: set while one thread posts it. A try that failed, and every
  // one after a restart, first looks for the marker.
  bool inFlight = false;
  bool mayBePosted = false;
  std::string failureLog = "post ack comment failed";  // the log line's words when a try fails

  friend bool operator==(const OwedAck& a, const OwedAck& b) {
    return a.id == b.id && a.answers == b.answers && a.kind == b.kind && a.repo == b.repo &&
           a.issue == b.issue && a.slot == b.slot && a.body == b.body && a.since == b.since &&
           a.delivery == b.delivery;
  }
};

struct HeldRequest {
  std::string slot;    // "slot": the sticky or pull-request-owner slot it waits for
  std::string intent;  // "intent"
  WakeupEvent evt;     // "evt"
  Time since;          // "since": when it began to wait (the bound counts from then)

  friend bool operator==(const HeldRequest&, const HeldRequest&) = default;
};

struct Ledger {
  std::map<int64_t, Time> handledComments;           // "handled_comments": id -> when
  std::map<std::string, Time> handledMatrixEvents;   // "handled_matrix_events": event_id -> when
  std::vector<OwedDispatch> owedDispatches;          // "dispatches_owed"
  std::vector<OwedAck> owedAcks;                     // "acks_owed"
  std::vector<HeldRequest> held;                     // "held_for_slots"
  std::optional<Time> catchUpPosition;               // "catch_up_position"
  std::string matrixNextBatch;                       // "matrix_next_batch"

  bool empty() const {
    return handledComments.empty() && handledMatrixEvents.empty() && owedDispatches.empty() &&
           owedAcks.empty() && held.empty() && !catchUpPosition && matrixNextBatch.empty();
  }
  // Forgets handled keys older than `keepSince`.
  void pruneHandled(Time keepSince);
};

// The marker an acknowledgement carries, invisible on the page and removed
// from what agents are shown (an HTML comment): "<!-- tovan:ack 4711 -->",
// with the kind after the id when it has one ("<!-- tovan:ack 4711 queued -->").
std::string ackMarker(int64_t answers, const std::string& kind);
// The kind of the comment on work stopped after --max-busy. It answers no
// comment, so its marker names its own key instead
// ("<!-- tovan:ack ack-1767323045.000000001-3 max-busy -->"), and it too is
// looked for before it is posted again.
inline constexpr const char* kMaxBusyAckKind = "max-busy";
// The marker of this acknowledgement: ackMarker(answers, kind), the own-key
// one above, or "" for another that answers no known comment.
std::string ackMarker(const OwedAck& ack);
// The body as posted: the text, then the marker on a line of its own (the
// text alone when it has none).
std::string ackBodyWithMarker(const OwedAck& ack);

// The ledger's keys as they stand in the state file, in this order, each
// left out when empty.
std::vector<std::pair<std::string, OrderedJson>> encodeLedger(const Ledger& ledger);
// Reads the ledger's keys from the state file's document; missing keys leave
// their part empty (older files load as before).
Result<Ledger> decodeLedger(const Json& document);

}  // namespace tovan::dispatcher
