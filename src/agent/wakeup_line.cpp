// One notification, one WAKEUP line (see wakeup_line.h).
#include "agent/wakeup_line.h"

#include "core/json.h"

namespace tovan::agent {

std::string wakeupPayload(std::string_view body) {
  if (body.find_first_of("\r\n") == std::string_view::npos) return std::string(body);
  // Compact JSON holds no raw line break: inside strings they are escaped.
  if (auto value = parseOrderedJson(body)) return toJson(*value);
  return toJson(OrderedJson(std::string(body)));
}

}  // namespace tovan::agent
