// Encoding and decoding of the dispatcher's state file.
#include "dispatcher/state_file.h"

#include "core/json.h"

namespace tovan::dispatcher {

namespace {

OrderedJson encodeSlot(const PersistedSlot& slot) {
  OrderedJson out = OrderedJson::object();
  out["status"] = slot.status;
  if (slot.assignedIssue != 0) out["assigned_issue"] = slot.assignedIssue;
  if (!slot.assignedRepo.empty()) out["assigned_repo"] = slot.assignedRepo;
  out["assigned_at"] = slot.assignedAt.rfc3339Nano();
  if (slot.openedPR != 0) out["opened_pr"] = slot.openedPR;
  return out;
}

Result<PersistedSlot> decodeSlot(const Json& value) {
  if (auto err = requireObject(value, "dispatcher.persistedSlot")) return err;
  PersistedSlot slot;
  if (value.is_null()) return slot;
  if (auto err = readField(value, "status", slot.status)) return err;
  if (auto err = readField(value, "assigned_issue", slot.assignedIssue)) return err;
  if (auto err = readField(value, "assigned_repo", slot.assignedRepo)) return err;
  std::string assignedAt;
  if (auto err = readField(value, "assigned_at", assignedAt)) return err;
  if (!assignedAt.empty()) {
    auto at = Time::parseRFC3339(assignedAt);
    if (!at) return at.error();
    slot.assignedAt = *at;
  }
  if (auto err = readField(value, "opened_pr", slot.openedPR)) return err;
  return slot;
}

Result<std::shared_ptr<const QueuedWork>> decodeQueued(const Json& value) {
  if (auto err = requireObject(value, "dispatcher.queuedWork")) return err;
  auto work = std::make_shared<QueuedWork>();
  if (value.is_null()) return std::shared_ptr<const QueuedWork>(std::move(work));
  if (auto it = value.find("evt"); it != value.end() && !it->is_null()) {
    auto evt = WakeupEvent::fromJsonValue(*it);
    if (!evt) return evt.error();
    work->evt = std::move(*evt);
  }
  if (auto err = readField(value, "intent", work->intent)) return err;
  return std::shared_ptr<const QueuedWork>(std::move(work));
}

}  // namespace

PersistedSlot PersistedSlot::from(const SlotState& slot) {
  return PersistedSlot{slot.status, slot.assignedIssue, slot.assignedRepo, slot.assignedAt,
                       slot.openedPR};
}

std::string encodeState(const DispatcherState& state) {
  OrderedJson doc = OrderedJson::object();
  OrderedJson slots = OrderedJson::object();
  for (const auto& [name, slot] : state.slots) slots[name] = encodeSlot(slot);
  doc["slots"] = std::move(slots);
  if (state.queue.empty()) {
    doc["queue"] = nullptr;
  } else {
    OrderedJson queue = OrderedJson::array();
    for (const auto& work : state.queue) {
      OrderedJson entry = OrderedJson::object();
      entry["evt"] = work->evt.toJsonValue();
      entry["intent"] = work->intent;
      queue.push_back(std::move(entry));
    }
    doc["queue"] = std::move(queue);
  }
  return toJson(doc, JsonStyle::Indented);
}

Result<DispatcherState> decodeState(std::string_view text) {
  auto doc = parseJson(text);
  if (!doc) return doc.error();
  if (auto err = requireObject(*doc, "dispatcher.dispatcherState")) return err;
  DispatcherState state;
  if (doc->is_null()) return state;
  if (auto it = doc->find("slots"); it != doc->end() && !it->is_null()) {
    if (!it->is_object()) {
      return requireObject(*it, "map[string]dispatcher.persistedSlot", false);
    }
    for (const auto& [name, value] : it->items()) {
      auto slot = decodeSlot(value);
      if (!slot) return slot.error();
      state.slots.emplace(name, std::move(*slot));
    }
  }
  if (auto it = doc->find("queue"); it != doc->end() && !it->is_null()) {
    if (!it->is_array()) {
      return Error::make("json: cannot unmarshal " + std::string(it->type_name()) +
                         " into field \"queue\" of type []dispatcher.queuedWork");
    }
    for (const auto& value : *it) {
      auto work = decodeQueued(value);
      if (!work) return work.error();
      state.queue.push_back(std::move(*work));
    }
  }
  return state;
}

}  // namespace tovan::dispatcher
