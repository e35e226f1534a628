// The dispatcher's HTTP API: the exact paths, their method checks, the
// agents' reports, the listings and the broadcast.
#include <cmath>
#include <limits>
#include <optional>

#include "core/json.h"
#include "core/log.h"
#include "core/quote.h"
#include "dispatcher/catch_up_status.h"
#include "dispatcher/dispatcher.h"

namespace tovan::dispatcher {

namespace {

// On a mismatch the 405 answer is already written when this returns false, so a handler has
// nothing left to do but return.
bool methodIs(const ServerRequest& request, ServerResponse& response, const char* method) {
  if (request.method == method) return true;
  response.text(405, "method not allowed");
  return false;
}

// Numbers of a broadcast pass through a double, as the slots have always
// received them: 1.0 becomes 1, integers beyond 2^53 lose precision.
void numbersAsDoubles(Json& value) {
  // Walks containers in place, down to the leaves: only values are rewritten, while object keys,
  // strings, booleans and nulls stay as they are.
  if (value.is_object() || value.is_array()) {
    for (auto& child : value) numbersAsDoubles(child);
    return;
  }
  if (!value.is_number()) return;
  const double d = value.get<double>();
  // The bound lies just under 2^63 (about 9.223e18), because casting a larger double to int64_t
  // would be undefined behaviour. So 2.0 becomes 2, while 1.5 and 1e19 take the other branch and
  // stay doubles.
  if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9.2e18) {
    value = static_cast<int64_t>(d);
  } else {
    value = d;
  }
}

// `stopAt`: when --max-busy will stop the slot's work, if it will.
OrderedJson slotRecord(const SlotState& s, const std::optional<Time>& stopAt) {
  OrderedJson out = OrderedJson::object();
  OrderedJson config = OrderedJson::object();
  config["Name"] = s.config.name;
  config["URL"] = s.config.url;  // the token is never listed
  out["Config"] = std::move(config);
  out["status"] = s.status;
  // Zero and the empty string mean "none" in SlotState, so those keys are left out instead of
  // being listed as 0 or "". The assignment time has no such check and is listed for a free slot
  // too.
  if (s.assignedIssue != 0) out["assigned_issue"] = s.assignedIssue;
  if (!s.assignedRepo.empty()) out["assigned_repo"] = s.assignedRepo;
  out["assigned_at"] = s.assignedAt.rfc3339Nano();
  if (s.openedPR != 0) out["opened_pr"] = s.openedPR;
  if (stopAt) out["stop_at"] = stopAt->rfc3339Nano();
  return out;
}

}  // namespace

std::vector<Route> Dispatcher::Router() {
  // Each route captures the raw this pointer, so the dispatcher must outlive whatever serves these
  // routes.
  auto bind = [this](void (Dispatcher::*handler)(const ServerRequest&, ServerResponse&)) {
    return [this, handler](const ServerRequest& req, ServerResponse& resp) { (this->*handler)(req, resp); };
  };
  return {
      {"/wakeup", bind(&Dispatcher::HandleWakeup)},
      {"/slot/free", bind(&Dispatcher::HandleSlotFree)},
      {"/slot/opened-pr", bind(&Dispatcher::HandleSlotOpenedPR)},
      {"/slots", bind(&Dispatcher::HandleSlots)},
      {"/queue", bind(&Dispatcher::HandleQueue)},
      {"/broadcast", bind(&Dispatcher::HandleBroadcast)},
      {"/health", bind(&Dispatcher::HandleHealth)},
      {"/healthz", [](const ServerRequest&, ServerResponse& resp) { resp.status = 200; }},
  };
}

// Names what was asked for and what this dispatcher has, so that an agent
// reporting under the wrong name sees the right one.
std::string Dispatcher::unknownSlotAnswer(const std::string& name) const {
  std::lock_guard lock(mu_);  // only the names are read, but under the map's lock like every walk
  std::string known;
  for (const auto& [slotName, slot] : slots_) known += (known.empty() ? "" : ", ") + quote(slotName);
  return "unknown slot " + quote(name) + ": this dispatcher's slots are " + known;
}

void Dispatcher::HandleSlotFree(const ServerRequest& request, ServerResponse& response) {
  if (!methodIs(request, response, "POST")) return;
  std::string name;
  auto body = parseFirstJson(request.body);
  // The order matters: the body is dereferenced only once it is known to have parsed, and the name
  // is tested last because readField fills it. Anything that leaves the name empty ends in the
  // same 400.
  if (!body || requireObject(*body, "slot request") || readField(*body, "slot", name) || name.empty()) {
    return response.text(400, "slot is required");
  }
  bool found = false;
  {
    std::lock_guard lock(mu_);
    if (auto it = slots_.find(name); it != slots_.end()) {
      SlotState& s = it->second.state;
      // Clears the assignment but leaves openedPR alone on purpose of routing: dispatchIssue looks
      // for a free slot whose openedPR equals the event's issue. A slot that reported PR 12 and
      // then became free is thus the one tried for a later request on 12.
      s.status = kStatusFree;
      s.assignedIssue = 0;
      s.assignedRepo.clear();
      s.assignedAt = Time();
      found = true;
      publishLocked();
    }
  }
  // Answered after the block above has released mu_, since unknownSlotAnswer locks it again.
  if (!found) return response.text(404, unknownSlotAnswer(name));
  save();
  logf("dispatcher: slot {} marked free", name);
  response.status = 200;
  // Comes last, so that the slot is already recorded as free and saved when queued work is looked
  // at again.
  startDrain();
}

void Dispatcher::HandleSlotOpenedPR(const ServerRequest& request, ServerResponse& response) {
  if (!methodIs(request, response, "POST")) return;
  std::string name;
  int64_t pr = 0;
  auto body = parseFirstJson(request.body);
  // A number below 1 is refused because openedPR uses 0 for "no pull request".
  if (!body || requireObject(*body, "opened-pr request") || readField(*body, "slot", name) ||
      readField(*body, "pr", pr) || name.empty() || pr < 1) {
    return response.text(400, "slot and pr are required");
  }
  bool found = false;
  {
    std::lock_guard lock(mu_);
    if (auto it = slots_.find(name); it != slots_.end()) {
      // One number per slot: a later report replaces the earlier one. The status is not touched,
      // so a busy slot stays busy until it is reported free.
      it->second.state.openedPR = pr;
      found = true;
      publishLocked();
    }
  }
  if (!found) return response.text(404, unknownSlotAnswer(name));
  save();
  logf("dispatcher: slot {} recorded opened PR #{}", name, pr);
  response.status = 200;
}

void Dispatcher::HandleSlots(const ServerRequest& request, ServerResponse& response) {
  if (!methodIs(request, response, "GET")) return;
  // The shared pointer keeps this one snapshot alive for the whole answer, so the queue length and
  // the slots belong to the same state even if a dispatch changes it meanwhile.
  std::shared_ptr<const View> snapshot = view();
  OrderedJson slots = OrderedJson::object();
  for (const auto& [name, slot] : snapshot->slots) slots[name] = slotRecord(slot, maxBusyDeadline(slot));
  OrderedJson listing = OrderedJson::object();
  listing["queue_length"] = snapshot->queue.size();
  listing["slots"] = std::move(slots);
  // The key is absent, not null, when there is nothing to say about catching up.
  if (auto catchUp = catchUpListing(*snapshot->ledger); !catchUp.is_null()) listing["catch_up"] = std::move(catchUp);
  response.json(200, toJson(listing));
}

void Dispatcher::HandleQueue(const ServerRequest& request, ServerResponse& response) {
  if (!methodIs(request, response, "GET")) return;
  std::shared_ptr<const View> snapshot = view();
  OrderedJson listing = OrderedJson::array();
  for (const auto& work : snapshot->queue) {
    OrderedJson entry = OrderedJson::object();
    entry["evt"] = work->evt.toJsonValue();
    entry["intent"] = work->intent;
    // Taken before the push below: for the first entry the listing is still empty, which gives 0 +
    // 1.
    entry["position"] = listing.size() + 1;  // 1 for the oldest, as the requester was told
    entry["requester"] = work->evt.user;
    listing.push_back(std::move(entry));
  }
  response.json(200, toJson(listing));
}

void Dispatcher::HandleBroadcast(const ServerRequest& request, ServerResponse& response) {
  // From loopback only (dispatcher/access.h): the one client, `dispatcher
  // broadcast`, posts to 127.0.0.1.
  if (!methodIs(request, response, "POST")) return;
  std::string_view body(request.body);
  // A body longer than kMaxEventBody is cut there, not refused for its size. A cut inside the
  // object leaves incomplete JSON, which then gets the 400 below.
  auto parsed = parseJson(body.substr(0, kMaxEventBody));
  if (!parsed) return response.text(400, "invalid JSON");
  Json message = std::move(*parsed);
  if (message.is_null()) message = Json::object();  // JSON null: an empty message
  if (!message.is_object()) return response.text(400, "invalid JSON");
  // Only a missing event is filled in; a caller's own event name goes to the slots unchanged.
  if (!message.contains("event")) message["event"] = "broadcast";
  numbersAsDoubles(message);
  const std::string payload = toJson(message);

  int sent = 0;
  int failed = 0;
  // Goes through the configured slots whatever their status, so busy ones get the message too. It
  // runs without taking mu_ here, so a slow slot does not hold up the other handlers, and a
  // failure is counted without ending the round.
  for (const auto& [name, slot] : configs_) {
    if (auto err = postToSlot(slot, payload)) {
      logf("dispatcher: broadcast to slot {} failed: {}", name, err.message());
      ++failed;
    } else {
      ++sent;
    }
  }
  logf("dispatcher: broadcast sent={} failed={}", sent, failed);
  Json result = Json::object();
  result["failed"] = failed;
  result["sent"] = sent;
  // The status is 200 even if no slot could be reached; the counts tell the difference. With three
  // slots and one failure the body is {"failed":1,"sent":2}.
  response.json(200, toJson(result));
}

}  // namespace tovan::dispatcher
