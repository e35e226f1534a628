// One notification, one WAKEUP line (see wakeup_line.h).
#include "agent/wakeup_line.h"

#include <optional>

#include "core/hidden_text.h"
#include "core/json.h"

namespace tovan::agent {

namespace {

// The notification with hidden text taken out of the text a person wrote
// (an event's "comment", a request's "intent"); nullopt when it has none.
std::optional<std::string> withoutHiddenText(std::string_view body) {
  if (body.find_first_of("{") == std::string_view::npos) return std::nullopt;
  auto value = parseOrderedJson(body);
  if (!value || !value->is_object()) return std::nullopt;
  bool changed = false;
  for (const char* key : {"comment", "intent"}) {
    auto it = value->find(key);
    if (it == value->end() || !it->is_string()) continue;
    std::string visible = removeHiddenText(it->get_ref<const std::string&>());
    if (visible == it->get_ref<const std::string&>()) continue;
    *it = std::move(visible);
    changed = true;
  }
  if (!changed) return std::nullopt;
  return toJson(*value);
}

}  // namespace

std::string wakeupPayload(std::string_view body) {
  if (auto cleaned = withoutHiddenText(body)) return *cleaned;
  if (body.find_first_of("\r\n") == std::string_view::npos) return std::string(body);
  // Valid JSON holds no raw line break inside its strings: removing the
  // white space between tokens leaves one line, each token as it came.
  if (parseOrderedJson(body)) return compactJsonText(body);
  return toJson(OrderedJson(std::string(body)));
}

}  // namespace tovan::agent
