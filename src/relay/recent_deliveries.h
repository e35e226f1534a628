// Delivery ids seen in the last hour, so that a delivery Forgejo sends again
// under the same id is answered without being relayed twice. The table is
// bounded: beyond kMaxRemembered the oldest ids are forgotten first.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_set>

namespace tovan::relay {

inline constexpr std::chrono::hours kDeliveryMemory{1};
inline constexpr size_t kMaxRemembered = 100000;

class RecentDeliveries {
 public:
  // True the first time an id is seen within the hour (and remembers it);
  // false for a repeat. An empty id is never remembered.
  bool firstSighting(const std::string& id, int64_t now);

 private:
  std::mutex mu_;
  std::deque<std::pair<int64_t, std::string>> order_;  // oldest first
  std::unordered_set<std::string> ids_;
};

}  // namespace tovan::relay
