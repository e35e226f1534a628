// The listener's event and workflow filters, and the few keys of a
// notification it looks at (the body itself is passed on untouched).
#pragma once

#include <set>
#include <string>
#include <string_view>

namespace tovan::agent {

// Pieces of a comma-separated flag, trimmed; empty pieces dropped.
std::set<std::string> splitFilter(std::string_view flag);
// The members in ascending byte order, joined by ",".
std::string joinFilter(const std::set<std::string>& filter);

// Top-level string keys of a notification; empty when the body is not one
// JSON object or the value is not a string.
struct NotificationKeys {
  std::string event;
  std::string workflow;
  std::string matrixRoomID;
};
NotificationKeys readNotificationKeys(std::string_view body);

// Whether a notification with these keys produces a WAKEUP line. An empty
// filter lets everything through; a notification without "workflow" passes
// the workflow filter.
bool passesFilters(const NotificationKeys& keys, const std::set<std::string>& events,
                   const std::set<std::string>& workflows);

}  // namespace tovan::agent
