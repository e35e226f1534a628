// Filter flags and the keys the listener reads from a notification.
#include "agent/wakeup_filters.h"

#include "core/json.h"

namespace tovan::agent {

namespace {

// Turns filter flags into sets and tests a notification's keys against them. runWakeup splits the
// flags once at start; the listener then reads the keys and applies the filters for each delivery.
// The access rule reads the event through the same function, so both judge the same name.
std::string_view trim(std::string_view s) {
  constexpr std::string_view space = " \t\n\r\v\f";
  size_t b = s.find_first_not_of(space);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(space);
  return s.substr(b, e - b + 1);
}

std::string stringKey(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

}  // namespace

std::set<std::string> splitFilter(std::string_view flag) {
  std::set<std::string> out;
  while (true) {
    size_t comma = flag.find(',');
    std::string_view piece = trim(flag.substr(0, comma));
    if (!piece.empty()) out.emplace(piece);
    // Must come before the prefix is removed: npos + 1 wraps to 0, which would remove nothing and
    // loop for ever. "ci.yml, ,ci.yml" ends here with the single member ci.yml.
    if (comma == std::string_view::npos) break;
    flag.remove_prefix(comma + 1);
  }
  return out;
}

std::string joinFilter(const std::set<std::string>& filter) {
  std::string out;
  for (const auto& member : filter) {
    if (!out.empty()) out += ',';
    out += member;
  }
  return out;
}

NotificationKeys readNotificationKeys(std::string_view body) {
  NotificationKeys keys;
  auto value = parseJson(body);
  if (!value || !value->is_object()) return keys;
  keys.event = stringKey(*value, "event");
  keys.workflow = stringKey(*value, "workflow");
  keys.matrixRoomID = stringKey(*value, "matrix_room_id");
  return keys;
}

bool passesFilters(const NotificationKeys& keys, const std::set<std::string>& events,
                   const std::set<std::string>& workflows) {
  // A notification without an event name fails any event filter, since splitFilter never stores an
  // empty member.
  if (!events.empty() && !events.contains(keys.event)) return false;
  // With only ci.yml listed, deploy.yml is held back.
  if (!workflows.empty() && !keys.workflow.empty() && !workflows.contains(keys.workflow)) return false;
  return true;
}

}  // namespace tovan::agent
