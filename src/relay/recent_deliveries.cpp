// The de-duplication of redelivered ids.
#include "relay/recent_deliveries.h"

namespace tovan::relay {

// Drops expired ids before inserting, so an id first seen an hour ago counts as new. A repeat
// keeps its first time; ids_ and order_ change together under mu_.
bool RecentDeliveries::firstSighting(const std::string& id, int64_t now) {
  if (id.empty()) return true;
  const int64_t horizon = now - std::chrono::seconds(kDeliveryMemory).count();
  std::lock_guard lock(mu_);
  while (!order_.empty() && (order_.front().first <= horizon || order_.size() >= kMaxRemembered)) {
    ids_.erase(order_.front().second);
    order_.pop_front();
  }
  if (!ids_.insert(id).second) return false;
  order_.emplace_back(now, id);
  return true;
}

}  // namespace tovan::relay
