// The catch-up object of the /slots listing and its place in `dispatcher status`.
#include "dispatcher/catch_up_status.h"

#include <chrono>

#include <fmt/format.h>

#include "core/duration.h"

namespace tovan::dispatcher {

// Turns the ledger's catch-up state into JSON, and that JSON back into a table line or a part of
// the status document. catchUpListing writes the object, or null when the ledger has no position,
// Matrix batch, debts or held requests. readCatchUpStatus parses it from a /slots body into a
// CatchUpStatus, which both formatters take. The key names tie the listing, the reader and
// withCatchUpJson together, so a key has to change in all three at once.
OrderedJson catchUpListing(const Ledger& ledger) {
  if (!ledger.catchUpPosition && ledger.matrixNextBatch.empty() && ledger.owedDispatches.empty() &&
      ledger.owedAcks.empty() && ledger.held.empty()) {
    return nullptr;
  }
  OrderedJson out = OrderedJson::object();
  out["position"] = ledger.catchUpPosition ? OrderedJson(ledger.catchUpPosition->rfc3339Nano()) : OrderedJson(nullptr);
  out["matrix_position_kept"] = !ledger.matrixNextBatch.empty();
  out["dispatches_owed"] = ledger.owedDispatches.size();
  out["acks_owed"] = ledger.owedAcks.size();
  out["held_for_slots"] = ledger.held.size();
  return out;
}

// A body that is not an object, or whose catch_up is absent or null, is a success with listed
// false, and both formatters then add nothing. Malformed JSON or a bad field is an error.
Result<CatchUpStatus> readCatchUpStatus(std::string_view slotsBody) {
  auto doc = parseJson(slotsBody);
  if (!doc) return doc.error();
  CatchUpStatus status;
  if (!doc->is_object()) return status;
  auto it = doc->find("catch_up");
  if (it == doc->end() || it->is_null()) return status;
  if (auto err = requireObject(*it, "catch_up", false)) return err;
  status.listed = true;
  std::string position;
  if (auto err = readField(*it, "position", position)) return err;
  if (!position.empty()) {
    auto at = Time::parseRFC3339(position);
    if (!at) return Error::wrap("catch_up position", at.error());
    status.position = *at;
  }
  if (auto err = readField(*it, "matrix_position_kept", status.matrixPositionKept)) return err;
  if (auto err = readField(*it, "dispatches_owed", status.dispatchesOwed)) return err;
  if (auto err = readField(*it, "acks_owed", status.acksOwed)) return err;
  if (auto err = readField(*it, "held_for_slots", status.held)) return err;
  return status;
}

std::string formatCatchUpLine(const CatchUpStatus& status, Time now) {
  if (!status.listed) return "";
  std::string where = "not yet run";
  if (status.position) {
    // The clamp covers a position ahead of this clock: 105 read at 100 gives -5, which becomes 0
    // seconds.
    const auto ago = std::chrono::seconds(std::max<int64_t>(0, now.unixSeconds() - status.position->unixSeconds()));
    where = fmt::format("comments handled up to {} ({} ago)", status.position->rfc3339(), formatDuration(ago));
  }
  return fmt::format("Catch-up: {}; Matrix position {}; owed: {} dispatches, {} acknowledgements; {} requests "
                     "waiting for their slots\n",
                     where, status.matrixPositionKept ? "kept" : "none", status.dispatchesOwed, status.acksOwed,
                     status.held);
}

std::string withCatchUpJson(const std::string& document, const CatchUpStatus& status) {
  if (!status.listed) return document;
  // With exceptions off, unparsable text gives a discarded value, which is no object, so the
  // document goes back unchanged.
  OrderedJson out = OrderedJson::parse(document, nullptr, false);
  if (!out.is_object()) return document;
  OrderedJson catchUp = OrderedJson::object();
  catchUp["position"] = status.position ? OrderedJson(status.position->rfc3339Nano()) : OrderedJson(nullptr);
  catchUp["matrix_position_kept"] = status.matrixPositionKept;
  catchUp["dispatches_owed"] = status.dispatchesOwed;
  catchUp["acks_owed"] = status.acksOwed;
  catchUp["held_for_slots"] = status.held;
  out["catch_up"] = std::move(catchUp);
  return toJson(out, JsonStyle::Document);
}

}  // namespace tovan::dispatcher
