// Encoding and decoding of the ledger's keys in the state file.
#include "dispatcher/ledger.h"

#include <fmt/format.h>

namespace tovan::dispatcher {

namespace {

// Translates the ledger between its records and the keys of the state file, and builds the markers
// that go into acknowledgement texts. Encoding leaves out empty parts, and decoding takes a
// missing or null key as empty, so the two fit together. Shared helpers read the lists and the
// maps of handled ids, while decodeLedger supplies the fields of each record type. Decoding ends
// at the first malformed value with an error and returns no partial ledger.
Result<Time> readTime(const Json& obj, std::string_view key) {
  std::string text;
  if (auto err = readField(obj, key, text)) return err;
  if (text.empty()) return Time();
  return Time::parseRFC3339(text);
}

// The wording needs its article from the caller: "a list" with the key acks_owed gives: state
// file: "acks_owed" is not a list.
Error notA(std::string_view what, std::string_view key) {
  return Error::make(fmt::format("state file: \"{}\" is not {}", key, what));
}

Result<WakeupEvent> readEvent(const Json& obj) {
  auto it = obj.find("evt");
  // A missing or null event gives a default one without an error; any other value must decode as
  // an event.
  if (it == obj.end() || it->is_null()) return WakeupEvent();
  return WakeupEvent::fromJsonValue(*it);
}

// Each item must be an object and is read by `readOne` into a fresh record, which is appended only
// when that succeeds. After an error `out` may already hold earlier items, so the caller has to
// discard it, as decodeLedger does.
template <typename Record, typename ReadOne>
Error readList(const Json& doc, std::string_view key, std::vector<Record>& out, ReadOne readOne) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return {};
  if (!it->is_array()) return notA("a list", key);
  for (const Json& item : *it) {
    if (auto err = requireObject(item, key, false)) return err;
    Record record;
    // The key is added here, so the field readers need not know which list they are working on.
    if (auto err = readOne(item, record)) return Error::wrap(fmt::format("state file: \"{}\"", key), err);
    out.push_back(std::move(record));
  }
  return {};
}

// Reads an object that maps ids to times. JSON keys are text, so a map keyed by numbers needs each
// name converted, while one keyed by strings takes it as it is.
template <typename Key>
Error readHandled(const Json& doc, std::string_view key, std::map<Key, Time>& out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return {};
  if (!it->is_object()) return notA("an object", key);
  for (const auto& [name, value] : it->items()) {
    if (!value.is_string()) return notA("an object of times", key);
    auto at = Time::parseRFC3339(value.template get_ref<const std::string&>());
    if (!at) return Error::wrap(fmt::format("state file: \"{}\"", key), at.error());
    // Chosen at compile time, because neither branch's emplace would compile for the other key
    // type.
    if constexpr (std::is_same_v<Key, int64_t>) {
      int64_t id = 0;
      try {
        // stoll throws when the name does not start with a number or does not fit the type. The
        // catch turns that into an ordinary error, like the other malformed values.
        id = std::stoll(name);
      } catch (const std::exception&) {
        return notA("an object keyed by comment ids", key);
      }
      out.emplace(id, *at);
    } else {
      out.emplace(name, *at);
    }
  }
  return {};
}

}  // namespace

// Drops entries strictly older than `keepSince`; one handled exactly at that time stays. An id
// that is dropped here is no longer known as handled, so the cutoff must not be later than the
// oldest event that can still arrive again.
void Ledger::pruneHandled(Time keepSince) {
  std::erase_if(handledComments, [&](const auto& kv) { return kv.second < keepSince; });
  std::erase_if(handledMatrixEvents, [&](const auto& kv) { return kv.second < keepSince; });
}

// The marker is an HTML comment, which rendered Markdown does not show. Answering 42 without a
// kind puts "tovan:ack 42" inside it, and a kind follows the number after a space.
std::string ackMarker(int64_t answers, const std::string& kind) {
  return kind.empty() ? fmt::format("<!-- tovan:ack {} -->", answers)
                      : fmt::format("<!-- tovan:ack {} {} -->", answers, kind);
}

std::string ackMarker(const OwedAck& ack) {
  // The comment being answered comes first. Only an acknowledgement of the max-busy kind that
  // answers none is marked by its own id, always with the kind; any other gets no marker.
  if (ack.answers != 0) return ackMarker(ack.answers, ack.kind);
  if (ack.kind == kMaxBusyAckKind) return fmt::format("<!-- tovan:ack {} {} -->", ack.id, ack.kind);
  return "";
}

std::string ackBodyWithMarker(const OwedAck& ack) {
  const std::string marker = ackMarker(ack);
  // The blank line sets the marker apart from the last paragraph. Without a marker the body stays
  // exactly as it is.
  return marker.empty() ? ack.body : ack.body + "\n\n" + marker;
}

// Returns pairs in a fixed order, not a finished object, so the caller can place them among other
// keys. A ledger with nothing in it yields no pairs at all.
std::vector<std::pair<std::string, OrderedJson>> encodeLedger(const Ledger& ledger) {
  std::vector<std::pair<std::string, OrderedJson>> out;
  if (ledger.catchUpPosition) out.emplace_back("catch_up_position", ledger.catchUpPosition->rfc3339Nano());
  if (!ledger.handledComments.empty()) {
    // Keys in byte order, as every object the program writes.
    std::map<std::string, std::string> byText;
    // The ledger's map is ordered by number, but the keys are written as text: 9 comes before 10
    // there, while "10" comes before "9" in byte order. Going through a second map sorts them
    // anew.
    for (const auto& [id, at] : ledger.handledComments) byText.emplace(std::to_string(id), at.rfc3339Nano());
    OrderedJson handled = OrderedJson::object();
    for (const auto& [id, at] : byText) handled[id] = at;
    out.emplace_back("handled_comments", std::move(handled));
  }
  if (!ledger.matrixNextBatch.empty()) out.emplace_back("matrix_next_batch", ledger.matrixNextBatch);
  if (!ledger.handledMatrixEvents.empty()) {
    OrderedJson handled = OrderedJson::object();
    // These ids are strings already, so the map's own order is the byte order and no second map is
    // needed.
    for (const auto& [id, at] : ledger.handledMatrixEvents) handled[id] = at.rfc3339Nano();
    out.emplace_back("handled_matrix_events", std::move(handled));
  }
  if (!ledger.owedDispatches.empty()) {
    OrderedJson list = OrderedJson::array();
    // Lists keep their order through saving and reading, as readList appends in the order of the
    // file.
    for (const auto& d : ledger.owedDispatches) {
      OrderedJson item = OrderedJson::object();
      item["delivery"] = d.delivery;
      item["slot"] = d.slot;
      item["intent"] = d.intent;
      item["evt"] = d.evt.toJsonValue();
      list.push_back(std::move(item));
    }
    out.emplace_back("dispatches_owed", std::move(list));
  }
  if (!ledger.owedAcks.empty()) {
    OrderedJson list = OrderedJson::array();
    for (const auto& a : ledger.owedAcks) {
      // The mayBePosted flag is not written, since decodeLedger sets it for every acknowledgement
      // it reads.
      OrderedJson item = OrderedJson::object();
      item["id"] = a.id;
      item["answers"] = a.answers;
      item["kind"] = a.kind;
      item["repo"] = a.repo;
      item["issue"] = a.issue;
      item["slot"] = a.slot;
      item["body"] = a.body;
      item["since"] = a.since.rfc3339Nano();
      // Written only when set, so the key's absence means an empty delivery.
      if (!a.delivery.empty()) item["delivery"] = a.delivery;
      list.push_back(std::move(item));
    }
    out.emplace_back("acks_owed", std::move(list));
  }
  if (!ledger.held.empty()) {
    OrderedJson list = OrderedJson::array();
    for (const auto& h : ledger.held) {
      OrderedJson item = OrderedJson::object();
      item["slot"] = h.slot;
      item["intent"] = h.intent;
      item["evt"] = h.evt.toJsonValue();
      item["since"] = h.since.rfc3339Nano();
      list.push_back(std::move(item));
    }
    out.emplace_back("held_for_slots", std::move(list));
  }
  return out;
}

Result<Ledger> decodeLedger(const Json& doc) {
  Ledger ledger;
  // A document that is not an object, such as null, counts as an empty ledger and not as an error.
  if (!doc.is_object()) return ledger;
  if (auto it = doc.find("catch_up_position"); it != doc.end() && !it->is_null()) {
    auto at = readTime(doc, "catch_up_position");
    if (!at) return Error::wrap("state file: \"catch_up_position\"", at.error());
    // A zero time leaves the position unset, the same as a missing key, so encodeLedger will not
    // write it back.
    if (!at->isZero()) ledger.catchUpPosition = *at;
  }
  if (auto err = readField(doc, "matrix_next_batch", ledger.matrixNextBatch)) return err;
  if (auto err = readHandled(doc, "handled_comments", ledger.handledComments)) return err;
  if (auto err = readHandled(doc, "handled_matrix_events", ledger.handledMatrixEvents)) return err;
  // Each lambda below names the fields that encodeLedger writes for its record type. A field added
  // on one side must be added on the other, or it is lost at the next start.
  if (auto err = readList(doc, "dispatches_owed", ledger.owedDispatches, [](const Json& item, OwedDispatch& d) -> Error {
        if (auto err = readField(item, "delivery", d.delivery)) return err;
        if (auto err = readField(item, "slot", d.slot)) return err;
        if (auto err = readField(item, "intent", d.intent)) return err;
        auto evt = readEvent(item);
        if (!evt) return evt.error();
        d.evt = std::move(*evt);
        return {};
      })) {
    return err;
  }
  if (auto err = readList(doc, "acks_owed", ledger.owedAcks, [](const Json& item, OwedAck& a) -> Error {
        if (auto err = readField(item, "id", a.id)) return err;
        if (auto err = readField(item, "answers", a.answers)) return err;
        if (auto err = readField(item, "kind", a.kind)) return err;
        if (auto err = readField(item, "repo", a.repo)) return err;
        if (auto err = readField(item, "issue", a.issue)) return err;
        if (auto err = readField(item, "slot", a.slot)) return err;
        if (auto err = readField(item, "body", a.body)) return err;
        // An empty time is accepted and gives the zero time; only text that does not parse is an
        // error.
        auto since = readTime(item, "since");
        if (!since) return since.error();
        a.since = *since;
        if (auto err = readField(item, "delivery", a.delivery)) return err;
        a.mayBePosted = true;  // read back after a restart: it may have been posted before
        return {};
      })) {
    return err;
  }
  // Held requests carry the time since which they wait but no delivery id, unlike the owed
  // dispatches above.
  if (auto err = readList(doc, "held_for_slots", ledger.held, [](const Json& item, HeldRequest& h) -> Error {
        if (auto err = readField(item, "slot", h.slot)) return err;
        if (auto err = readField(item, "intent", h.intent)) return err;
        auto evt = readEvent(item);
        if (!evt) return evt.error();
        h.evt = std::move(*evt);
        auto since = readTime(item, "since");
        if (!since) return since.error();
        h.since = *since;
        return {};
      })) {
    return err;
  }
  return ledger;
}

}  // namespace tovan::dispatcher
