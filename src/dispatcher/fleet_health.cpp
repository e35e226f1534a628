// Reading GET /health and showing it (see fleet_health.h).
#include "dispatcher/fleet_health.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/json.h"
#include "core/quote.h"

namespace tovan::dispatcher {

namespace {

// A missing or null key succeeds and leaves `out` as it was, so the caller's default stands. A
// value that is present but not an RFC 3339 string is an error.
Error readTime(const Json& obj, std::string_view key, Time& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return Error::make(fmt::format("{}: not a string", key));
  auto t = Time::parseRFC3339(it->get<std::string>());
  if (!t) return Error::wrap(key, t.error());
  out = *t;
  return {};
}

// Appends to `out` and may leave it partly filled on an error; readHealthListing then discards the
// whole result.
Error readStrings(const Json& obj, std::string_view key, std::vector<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_array()) return Error::make(fmt::format("{}: not an array", key));
  for (const auto& v : *it) {
    if (!v.is_string()) return Error::make(fmt::format("{}: not an array of strings", key));
    out.push_back(v.get<std::string>());
  }
  return {};
}

// "14:03:07" on the day of `now`, "2027-01-02 14:03" before, both local.
std::string when(Time t, Time now) {
  // Calendar days are compared, not elapsed time: at 00:05 on 2027-01-03, a time six minutes
  // earlier shows as "2027-01-02 23:59".
  const Time::Civil c = t.local().civil();
  const Time::Civil today = now.local().civil();
  if (c.year == today.year && c.month == today.month && c.day == today.day) {
    return fmt::format("{:02}:{:02}:{:02}", c.hour, c.minute, c.second);
  }
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute);
}

// An unset time becomes null, so a reader of the JSON doesn't take the zero value for a real date.
OrderedJson timeOrNull(Time t) { return t.isZero() ? OrderedJson(nullptr) : OrderedJson(t.rfc3339()); }

}  // namespace

// Each of the three sections is optional: one that is absent or not an object is skipped and keeps
// its defaults. Inside a section that is present, a field that can't be read fails the whole
// listing, so callers never get a half-filled result.
Result<FleetHealth> readHealthListing(std::string_view body) {
  auto parsed = parseJson(body);
  if (!parsed) return parsed.error();
  const Json& doc = *parsed;
  if (auto err = requireObject(doc, "health listing", false)) return err;
  FleetHealth out;
  // Set even when all sections are absent. The display functions below test this flag to tell an
  // answer with little in it from no answer at all.
  out.available = true;
  if (auto slots = doc.find("slots"); slots != doc.end() && slots->is_object()) {
    for (const auto& [name, record] : slots->items()) {
      if (auto err = requireObject(record, "slot health", false)) return err;
      SlotHealthStatus s;
      if (auto err = readField(record, "state", s.state)) return err;
      if (auto err = readTime(record, "since", s.since)) return err;
      if (auto err = readTime(record, "checked_at", s.checkedAt)) return err;
      if (auto err = readField(record, "calls_itself", s.callsItself)) return err;
      if (auto err = readField(record, "detail", s.detail)) return err;
      // Keyed by slot name, which slotStatusCell and slotHealthJson use for their lookup.
      out.slots[name] = std::move(s);
    }
  }
  if (auto relay = doc.find("relay"); relay != doc.end() && relay->is_object()) {
    if (auto err = readField(*relay, "url", out.relayURL)) return err;
    if (auto err = readField(*relay, "registered", out.registered)) return err;
    if (auto err = readTime(*relay, "registered_at", out.registeredAt)) return err;
    if (auto err = readTime(*relay, "renews_at", out.renewsAt)) return err;
    if (auto err = readField(*relay, "last_error", out.relayError)) return err;
    if (auto err = readTime(*relay, "failed_at", out.relayFailedAt)) return err;
  }
  if (auto logins = doc.find("own_logins"); logins != doc.end() && logins->is_object()) {
    if (auto err = readField(*logins, "known", out.loginsKnown)) return err;
    if (auto err = readStrings(*logins, "logins", out.logins)) return err;
    if (auto err = readStrings(*logins, "unknown", out.unknownLoginOwners)) return err;
  }
  return out;
}

// Combines the dispatcher's own status with the health state. Without a listing, or for a slot
// that the listing doesn't name, the status is returned unchanged.
std::string slotStatusCell(const std::string& status, const std::string& slot, const FleetHealth& health, Time now) {
  auto it = health.slots.find(slot);
  if (!health.available || it == health.slots.end()) return status;
  const SlotHealthStatus& h = it->second;
  std::string problem;
  if (h.state == "unreachable") {
    problem = "unreachable since " + when(h.since, now);
  } else if (h.state == "misnamed") {
    problem = h.callsItself.empty() ? "misnamed: gives no name" : "misnamed: calls itself " + h.callsItself;
  } else if (h.state == "no_proof") {
    problem = "unproven: listener has no fleet secret";
  } else if (h.state == "wrong_secret") {
    problem = "unproven: listener has another fleet secret";
  } else if (h.state == "bad_status") {
    problem = "unhealthy: " + h.detail;
  } else {
    // A state not named above, healthy or unfamiliar, adds nothing to the cell.
    return status;
  }
  // "busy" is kept because the slot still holds work, while another status gives way to the
  // problem. A slot calling itself "b2" shows "busy, misnamed: calls itself b2" when busy, but
  // only "misnamed: calls itself b2" when free.
  return status == "busy" ? "busy, " + problem : problem;
}

// Returns either nothing or exactly two lines, each ending in a newline, so the result can be
// printed without a separator.
std::string formatHealthLines(const FleetHealth& health, Time now) {
  if (!health.available) return "";
  std::string out;
  // A recorded error outranks `registered`: a relay that is still registered but whose last
  // renewal failed gets the failure line below. "Not registered" appears only when there is no
  // error either.
  if (health.registered && health.relayError.empty()) {
    out += fmt::format("Relay: registered with {} at {}, renews at {}\n", health.relayURL,
                       when(health.registeredAt, now), when(health.renewsAt, now));
  } else if (!health.relayError.empty()) {
    // `renewsAt` serves here as the time of the next try.
    out += fmt::format("Relay: renewal with {} failed at {} ({}); next try at {}\n", health.relayURL,
                       when(health.relayFailedAt, now), health.relayError, when(health.renewsAt, now));
  } else {
    out += "Relay: not registered\n";
  }
  if (health.loginsKnown) {
    out += fmt::format("Own logins: known ({})\n", fmt::join(health.logins, ", "));
  } else {
    // Names the owners whose logins are missing, so the reader can see what is holding up comment
    // commands.
    out += fmt::format("Own logins: not yet known for {}; comment commands are refused until they are\n",
                       fmt::join(health.unknownLoginOwners, ", "));
  }
  return out;
}

// Null stands both for no listing and for a slot absent from it. Keys are written in the order
// they are assigned here.
OrderedJson slotHealthJson(const std::string& slot, const FleetHealth& health) {
  auto it = health.slots.find(slot);
  if (!health.available || it == health.slots.end()) return nullptr;
  const SlotHealthStatus& h = it->second;
  OrderedJson out = OrderedJson::object();
  out["state"] = h.state;
  out["since"] = timeOrNull(h.since);
  out["checked_at"] = timeOrNull(h.checkedAt);
  out["calls_itself"] = h.callsItself;
  out["detail"] = h.detail;
  return out;
}

// Null means that no listing was available; a relay that is merely unregistered still yields an
// object, with "registered" false.
OrderedJson relayHealthJson(const FleetHealth& health) {
  if (!health.available) return nullptr;
  OrderedJson out = OrderedJson::object();
  out["url"] = health.relayURL;
  out["registered"] = health.registered;
  out["registered_at"] = timeOrNull(health.registeredAt);
  out["renews_at"] = timeOrNull(health.renewsAt);
  out["last_error"] = health.relayError;
  return out;
}

// While some logins are missing, "known" is false and "unknown" lists their owners; null is kept
// for having no listing.
OrderedJson ownLoginsJson(const FleetHealth& health) {
  if (!health.available) return nullptr;
  OrderedJson out = OrderedJson::object();
  out["known"] = health.loginsKnown;
  out["logins"] = health.logins;
  out["unknown"] = health.unknownLoginOwners;
  return out;
}

}  // namespace tovan::dispatcher
