// Encoding and decoding of the dispatcher's state file.
#include "dispatcher/state_file.h"

#include "core/json.h"

namespace tovan::dispatcher {

namespace {

// Turns the dispatcher's slots, queue and ledger into one JSON document and back. Writing joins
// text: slots are encoded on each call, queue entries arrive already encoded and indented, and the
// ledger's keys are spliced in before the closing brace. The pieces therefore depend on each
// other's exact indentation and endings. Reading parses the whole document and stops at the first
// error, so a caller gets a complete state or none.
constexpr std::string_view kEntryIndent = "    ";  // entries stand two levels deep

// Indented JSON moved right by `pad`: JSON text holds line feeds only
// between tokens (inside strings they are escaped), so each line gets the pad.
std::string indentedBy(const std::string& text, std::string_view pad) {
  std::string out;
  out.reserve(text.size() + text.size() / 8 + pad.size());
  out.append(pad);
  for (char c : text) {
    // The pad follows each line feed, so text ending in one would gain a trailing pad; the first
    // line gets its pad before the loop.
    out += c;
    if (c == '\n') out.append(pad);
  }
  return out;
}

OrderedJson encodeSlot(const PersistedSlot& slot) {
  OrderedJson out = OrderedJson::object();
  out["status"] = slot.status;
  // Zero and empty values are left out because they equal the defaults of PersistedSlot; status
  // and assigned_at are written even when they hold defaults.
  if (slot.assignedIssue != 0) out["assigned_issue"] = slot.assignedIssue;
  if (!slot.assignedRepo.empty()) out["assigned_repo"] = slot.assignedRepo;
  out["assigned_at"] = slot.assignedAt.rfc3339Nano();
  if (slot.openedPR != 0) out["opened_pr"] = slot.openedPR;
  return out;
}

Result<PersistedSlot> decodeSlot(const Json& value) {
  if (auto err = requireObject(value, "dispatcher.persistedSlot")) return err;
  PersistedSlot slot;
  // A null slot becomes a default one, with an empty status and no issue, and decodeState still
  // stores it under its name.
  if (value.is_null()) return slot;
  if (auto err = readField(value, "status", slot.status)) return err;
  if (auto err = readField(value, "assigned_issue", slot.assignedIssue)) return err;
  if (auto err = readField(value, "assigned_repo", slot.assignedRepo)) return err;
  std::string assignedAt;
  if (auto err = readField(value, "assigned_at", assignedAt)) return err;
  // An empty time keeps the default assignedAt, while text that does not parse is an error and,
  // through decodeState, fails the whole document.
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
  // A null entry is not dropped: it yields work with a default event and intent, which keeps its
  // place in the queue.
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

// The values are matched by position, so their order must follow the field order of PersistedSlot.
// The two int64_t fields could be swapped without a type error.
PersistedSlot PersistedSlot::from(const SlotState& slot) {
  return PersistedSlot{slot.status, slot.assignedIssue, slot.assignedRepo, slot.assignedAt,
                       slot.openedPR};
}

std::string encodeQueuedEntry(const QueuedWork& work) {
  OrderedJson entry = OrderedJson::object();
  entry["evt"] = work.evt.toJsonValue();
  entry["intent"] = work.intent;
  return indentedBy(toJson(entry, JsonStyle::Indented), kEntryIndent);
}

namespace {

// The ledger's keys after "queue": the document's closing brace is taken off
// and each key added at the first level of indentation.
std::string withLedger(std::string document, const Ledger& ledger) {
  auto keys = encodeLedger(ledger);
  // With nothing to add the document must be returned whole, since the steps below remove its end.
  if (keys.empty()) return document;
  // Both endings made by encodeSlotsAndQueue finish with these two characters; changing either
  // ending would make this cut into the content. The "queue" key is always there, so the comma
  // before the first ledger key is valid.
  document.resize(document.size() - 2);  // "\n}"
  for (const auto& [key, value] : keys) {
    document += ",\n  ";
    // Encoding the key as JSON text adds its quotes and any escapes.
    document += toJson(OrderedJson(key));
    document += ": ";
    std::string text = indentedBy(toJson(value, JsonStyle::Indented), "  ");
    // Starts at 2 to skip the pad of the first line, which continues the key's line; the later
    // lines keep theirs.
    document.append(text, 2, std::string::npos);
  }
  document += "\n}";
  return document;
}

std::string encodeSlotsAndQueue(const std::map<std::string, PersistedSlot>& slots,
                                const std::vector<std::shared_ptr<const std::string>>& queue);

}  // namespace

std::string encodeState(const std::map<std::string, PersistedSlot>& slots,
                        const std::vector<std::shared_ptr<const std::string>>& queue, const Ledger& ledger) {
  return withLedger(encodeSlotsAndQueue(slots, queue), ledger);
}

namespace {

std::string encodeSlotsAndQueue(const std::map<std::string, PersistedSlot>& slots,
                                const std::vector<std::shared_ptr<const std::string>>& queue) {
  OrderedJson slotsJson = OrderedJson::object();
  for (const auto& [name, slot] : slots) slotsJson[name] = encodeSlot(slot);
  std::string out = "{\n  \"slots\": ";
  // The slots object stands one level deep: every line after its first moves right.
  std::string slotsText = indentedBy(toJson(slotsJson, JsonStyle::Indented), "  ");
  // The first two characters are the pad of the opening brace, which already stands after "slots":
  // on the same line.
  out.append(slotsText, 2, std::string::npos);
  if (queue.empty()) {
    out += ",\n  \"queue\": null\n}";
    return out;
  }
  // Two bytes per entry cover the ",\n" separators, and 32 covers the 21 bytes of the queue's
  // opening and closing text, so the joins below fit without another allocation.
  size_t size = out.size() + 32;
  for (const auto& text : queue) size += text->size() + 2;
  out.reserve(size);
  out += ",\n  \"queue\": [\n";
  for (size_t i = 0; i < queue.size(); ++i) {
    if (i > 0) out += ",\n";
    // Each entry already carries its four-space indentation from encodeQueuedEntry; plain JSON
    // would be valid here but lose the layout. The pointers must not be null.
    out += *queue[i];
  }
  out += "\n  ]\n}";
  return out;
}

}  // namespace

// Encodes each queue entry afresh and passes the texts to the other overload, so both routes give
// the same bytes for the same state.
std::string encodeState(const DispatcherState& state) {
  std::vector<std::shared_ptr<const std::string>> entries;
  entries.reserve(state.queue.size());
  for (const auto& work : state.queue) entries.push_back(std::make_shared<const std::string>(encodeQueuedEntry(*work)));
  return encodeState(state.slots, entries, state.ledger);
}

Result<DispatcherState> decodeState(std::string_view text) {
  auto doc = parseJson(text);
  if (!doc) return doc.error();
  if (auto err = requireObject(*doc, "dispatcher.dispatcherState")) return err;
  DispatcherState state;
  // A document that is just null gives an empty state, not an error.
  if (doc->is_null()) return state;
  if (auto it = doc->find("slots"); it != doc->end() && !it->is_null()) {
    if (!it->is_object()) {
      return requireObject(*it, "map[string]dispatcher.persistedSlot", false);
    }
    for (const auto& [name, value] : it->items()) {
      auto slot = decodeSlot(value);
      // One bad slot rejects everything, including slots already read.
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
      // Appending keeps the array's order, so the oldest request stays first.
      state.queue.push_back(std::move(*work));
    }
  }
  // Takes the whole document because withLedger writes the ledger's keys beside "slots" and
  // "queue", not under a key of their own.
  auto ledger = decodeLedger(*doc);
  if (!ledger) return ledger.error();
  state.ledger = std::move(*ledger);
  return state;
}

}  // namespace tovan::dispatcher
