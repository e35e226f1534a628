// Reading the dispatcher's listings and laying them out (see fleet_status.h).
#include "dispatcher/fleet_status.h"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "core/duration.h"
#include "core/json.h"
#include "core/quote.h"
#include "core/text.h"
#include "identity/wakeup_event.h"

namespace tovan::dispatcher {

namespace {

// Turns the JSON bodies of the slot and queue listings into records, and lays a whole fleet out as
// a terminal table or as one JSON document. The readers stop at the first malformed part and
// return its error, so a caller gets a complete list or none. The table path replaces control
// characters, measures the columns in characters, then pads and joins the rows; the JSON path
// writes the values as they were read. A zero time means "not set" in both and becomes a dash or
// null.
constexpr std::string_view kCut = "...";
// An intent keeps at least this many characters however narrow the terminal.
constexpr std::size_t kMinIntent = 10;

// The name is the record's key in the listing, passed in by readSlotListing. The first field that
// cannot be read ends the work with its error, and the caller then drops the half-filled slot; an
// empty Error means success.
Error readSlotRecord(const std::string& name, const Json& record, SlotStatus& slot) {
  if (auto err = requireObject(record, "slot record", false)) return err;
  slot.name = name;
  if (auto it = record.find("Config"); it != record.end()) {
    if (auto err = requireObject(*it, "slot config")) return err;
    // A null config is accepted and leaves the URL empty, so no field may be looked up in it.
    if (!it->is_null()) {
      if (auto err = readField(*it, "URL", slot.url)) return err;
    }
  }
  std::string assignedAt, stopAt;
  if (auto err = readField(record, "status", slot.status)) return err;
  if (auto err = readField(record, "assigned_repo", slot.repo)) return err;
  if (auto err = readField(record, "assigned_issue", slot.issue)) return err;
  if (auto err = readField(record, "assigned_at", assignedAt)) return err;
  if (auto err = readField(record, "opened_pr", slot.openedPR)) return err;
  if (auto err = readField(record, "stop_at", stopAt)) return err;
  // The status decides whether busy and stop times are shown, so a record without one is refused
  // instead of being listed with a blank cell.
  if (slot.status.empty()) return Error::make(fmt::format("slot {}: no status", quote(name)));
  // Empty text leaves the time at zero, which busyFor shows as "-" and formatFleetJson as null.
  // Text that is present must parse, or the whole listing is refused.
  if (!assignedAt.empty()) {
    auto at = Time::parseRFC3339(assignedAt);
    if (!at) return Error::wrap(fmt::format("slot {}: assigned_at", quote(name)), at.error());
    slot.assignedAt = *at;
  }
  if (!stopAt.empty()) {
    auto at = Time::parseRFC3339(stopAt);
    if (!at) return Error::wrap(fmt::format("slot {}: stop_at", quote(name)), at.error());
    slot.stopAt = *at;
  }
  return {};
}

// Shown as spaces: C0 controls, DEL and the C1 controls (U+0080..U+009F,
// which some terminals obey like escape sequences).
enum class KeepLineFeeds { no, yes };

std::string printable(std::string_view text, KeepLineFeeds keep = KeepLineFeeds::no) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    // Tested before the control range below, which contains the line feed (0x0a) as well.
    if (c == '\n' && keep == KeepLineFeeds::yes) {
      out.push_back('\n');
    } else if (c < 0x20 || c == 0x7f) {
      out.push_back(' ');
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      out.push_back(' ');
      // Steps over the second byte so that the pair gives one space: c2 9b (U+009B) becomes a
      // single space, while c2 a0 is outside the range and is copied.
      ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// The first `keep` characters of UTF-8 text (a sequence is never split).
std::string firstCharacters(std::string_view text, std::size_t keep) {
  // i counts bytes and n counts characters: each round takes a lead byte and then its continuation
  // bytes (10xxxxxx). Two characters of "aéb" (61 c3 a9 62) move i to 1 and then to 3, which gives
  // "aé". Text shorter than `keep` is returned whole.
  std::size_t i = 0;
  for (std::size_t n = 0; n < keep && i < text.size(); ++n) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xc0) == 0x80) ++i;
  }
  return std::string(text.substr(0, i));
}

// The limit includes the dots, so a text of 12 characters cut to 10 keeps 7 and gains "...". It
// must be at least 3, as the unsigned subtraction would wrap below that; formatFleetTable passes
// kMinIntent or more.
std::string cutTo(std::string_view text, std::size_t limit) {
  if (characterCount(text) <= limit) return std::string(text);
  return firstCharacters(text, limit - kCut.size()) + std::string(kCut);
}

// A free slot looks the same as a chat request here (no repo, issue 0), so the caller must tell
// them apart first.
std::string work(std::string_view repo, int64_t issue) {
  if (repo.empty() && issue == 0) return "(matrix)";
  return fmt::format("{}#{}", repo, issue);
}

// Whole seconds from `from` to `to`, at least 0.
std::string secondsBetween(Time from, Time to) {
  // The fractions are joined in before dividing, so that only the total is truncated: from 10.9 s
  // to 12.1 s is 1.2 s and gives 1, where the seconds alone would give 2. A negative span, as for
  // a stop time already past, becomes 0. Callers keep zero times out.
  int64_t nanos = (to.unixSeconds() - from.unixSeconds()) * 1'000'000'000LL + (to.nanos() - from.nanos());
  auto seconds = std::chrono::seconds(std::max<int64_t>(0, nanos / 1'000'000'000LL));
  return formatDuration(seconds);
}

std::string busyFor(const SlotStatus& slot, Time now) {
  if (slot.status != "busy" || slot.assignedAt.isZero()) return "-";
  return secondsBetween(slot.assignedAt, now);
}

std::string stopIn(const SlotStatus& slot, Time now) {
  if (slot.status != "busy" || slot.stopAt.isZero()) return "-";
  return secondsBetween(now, slot.stopAt);
}

// Rows laid out in columns two spaces apart; the last column is not padded.
using Row = std::vector<std::string>;

// Needs at least one row, and no row with more cells than the first, whose size fixes the number
// of widths. Both callers put the header first, which also makes a column at least as wide as its
// title.
std::vector<std::size_t> columnWidths(const std::vector<Row>& rows) {
  std::vector<std::size_t> widths(rows.front().size(), 0);
  for (const auto& row : rows) {
    for (std::size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], characterCount(row[c]));
  }
  return widths;
}

std::string layOut(const std::vector<Row>& rows, const std::vector<std::size_t>& widths) {
  std::string out;
  for (const auto& row : rows) {
    // Stops before the last cell, so lines carry no padding at their end and the last width is not
    // used. That lets the intents be cut after the widths were measured.
    for (std::size_t c = 0; c + 1 < row.size(); ++c) out += padRight(row[c], widths[c]) + "  ";
    out += row.back() + "\n";
  }
  return out;
}

}  // namespace

Result<std::vector<SlotStatus>> readSlotListing(std::string_view body) {
  auto parsed = parseJson(body);
  if (!parsed) return parsed.error();
  const Json& listing = *parsed;
  if (auto err = requireObject(listing, "slot listing", false)) return err;
  auto slots = listing.find("slots");
  if (slots == listing.end() || !slots->is_object()) return Error::make("no \"slots\" object");
  std::vector<SlotStatus> out;
  for (const auto& [name, record] : slots->items()) {
    SlotStatus slot;
    // One bad record fails the whole listing, so that a slot is not silently left out of the
    // table.
    if (auto err = readSlotRecord(name, record, slot)) return err;
    out.push_back(std::move(slot));
  }
  return out;
}

// Keeps the order of the array, since both outputs number the requests by their index.
Result<std::vector<QueuedStatus>> readQueueListing(std::string_view body) {
  auto parsed = parseJson(body);
  if (!parsed) return parsed.error();
  if (!parsed->is_array()) return Error::make(fmt::format("a JSON {} where the queue's array belongs",
                                                          jsonTypeName(*parsed)));
  std::vector<QueuedStatus> out;
  for (const Json& entry : *parsed) {
    if (auto err = requireObject(entry, "queued request", false)) return err;
    QueuedStatus item;
    // A request without an event is still listed, with the event's fields at their defaults.
    if (auto evt = entry.find("evt"); evt != entry.end()) {
      auto event = WakeupEvent::fromJsonValue(*evt);
      if (!event) return event.error();
      item.event = event->event;
      item.repo = event->repo;
      item.issue = event->issue;
      item.user = event->user;
    }
    if (auto err = readField(entry, "intent", item.intent)) return err;
    out.push_back(std::move(item));
  }
  return out;
}

std::string formatFleetTable(const FleetStatus& fleet, Time now, std::size_t width) {
  std::string out;
  if (fleet.slots.empty()) {
    out += "Slots: none\n";
  } else {
    // One slot with a stop time is enough to add the column for all rows; the others show "-" in
    // it.
    const bool stops = std::any_of(fleet.slots.begin(), fleet.slots.end(),
                                   [](const SlotStatus& s) { return !s.stopAt.isZero(); });
    std::vector<Row> rows = {{"SLOT", "STATUS", "WORK", "BUSY FOR", "PR"}};
    if (stops) rows[0].insert(rows[0].begin() + 4, "STOP IN");
    for (const auto& s : fleet.slots) {
      // A busy slot without a repo or issue is a chat request and reads "(matrix)"; a free one
      // without them reads "-".
      bool assigned = s.status == "busy" || !s.repo.empty() || s.issue != 0;
      Row row = {printable(s.name), printable(slotStatusCell(s.status, s.name, fleet.health, now)),
                 assigned ? printable(work(s.repo, s.issue)) : "-", busyFor(s, now),
                 s.openedPR > 0 ? fmt::format("#{}", s.openedPR) : "-"};
      // Must be the same index as in the header above, so that the cell lands between BUSY FOR and
      // PR.
      if (stops) row.insert(row.begin() + 4, stopIn(s, now));
      rows.push_back(std::move(row));
    }
    out += layOut(rows, columnWidths(rows));
  }
  // This text consists of several lines, so its own line feeds have to survive the replacement.
  out += printable(formatHealthLines(fleet.health, now), KeepLineFeeds::yes);
  out += "\n";
  if (fleet.queue.empty()) return out + "Queue: empty\n";

  std::vector<Row> rows = {{"#", "WORK", "USER", "INTENT"}};
  for (std::size_t i = 0; i < fleet.queue.size(); ++i) {
    const auto& q = fleet.queue[i];
    rows.push_back({std::to_string(i + 1), printable(work(q.repo, q.issue)), q.user.empty() ? "-" : printable(q.user),
                    printable(q.intent)});
  }
  auto widths = columnWidths(rows);
  if (width > 0) {
    std::size_t before = 0;
    // Every column before the intent takes its width plus the gap of two. Widths of 1, 12 and 5
    // give 3 + 14 + 7 = 24, which leaves 56 characters of a width of 80.
    for (std::size_t c = 0; c + 1 < widths.size(); ++c) before += widths[c] + 2;
    std::size_t room = width > before ? width - before : 0;
    // On a very narrow terminal the line may therefore exceed `width`. The header "INTENT" has 6
    // characters and is never cut.
    room = std::max(room, kMinIntent);
    for (auto& row : rows) row.back() = cutTo(row.back(), room);
  }
  return out + layOut(rows, widths);
}

std::string formatFleetJson(const FleetStatus& fleet) {
  OrderedJson doc = OrderedJson::object();
  OrderedJson queue = OrderedJson::array();
  for (std::size_t i = 0; i < fleet.queue.size(); ++i) {
    const auto& q = fleet.queue[i];
    OrderedJson entry = OrderedJson::object();
    // Counts from 1, like the "#" column of the table.
    entry["position"] = i + 1;
    entry["repo"] = q.repo;
    entry["issue"] = q.issue;
    entry["user"] = q.user;
    entry["intent"] = q.intent;
    entry["event"] = q.event;
    queue.push_back(std::move(entry));
  }
  OrderedJson slots = OrderedJson::array();
  for (const auto& s : fleet.slots) {
    OrderedJson slot = OrderedJson::object();
    slot["name"] = s.name;
    slot["status"] = s.status;
    slot["repo"] = s.repo;
    slot["issue"] = s.issue;
    // Both branches are wrapped in OrderedJson because the conditional operator needs a common
    // type for null and text.
    slot["assigned_at"] = s.assignedAt.isZero() ? OrderedJson(nullptr) : OrderedJson(s.assignedAt.rfc3339Nano());
    slot["opened_pr"] = s.openedPR;
    slot["url"] = s.url;
    slot["stop_at"] = s.stopAt.isZero() ? OrderedJson(nullptr) : OrderedJson(s.stopAt.rfc3339Nano());
    slot["health"] = slotHealthJson(s.name, fleet.health);
    slots.push_back(std::move(slot));
  }
  doc["queue"] = std::move(queue);
  doc["slots"] = std::move(slots);
  doc["relay"] = relayHealthJson(fleet.health);
  doc["own_logins"] = ownLoginsJson(fleet.health);
  return toJson(doc, JsonStyle::Document);
}

}  // namespace tovan::dispatcher
