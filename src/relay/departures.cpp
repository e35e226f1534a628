// Holding, taking up and dropping what departed registrations keep.
#include "relay/departures.h"

#include <algorithm>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "core/duration.h"
#include "core/json.h"
#include "core/log.h"
#include "core/quote.h"

namespace tovan::relay {

// The repository comes from the outbox event itself, issue and branch from its JSON body. A body
// that does not parse, or is not an object, leaves issue 0 and branch "", so the scope then names
// the repository alone.
EventScope keptEventScope(const OutboxEvent& event) {
  EventScope scope{event.repo, 0, ""};
  if (auto body = parseJson(event.body); body && body->is_object()) {
    (void)readField(*body, "issue", scope.issue);
    (void)readField(*body, "branch", scope.branch);
  }
  return scope;
}

std::string describeRegistration(const AgentRegistration& reg) {
  return fmt::format("repo={} issue={} branch={} url={}", reg.repo, reg.issue, quote(reg.branch), reg.url);
}

void holdDepartedReceivers(const RegistrationTable& table, Outbox& outbox, int64_t now) {
  std::set<std::string> departed, live;
  // A URL can have several registrations and so land in both sets; with one departed and one live
  // it is not held.
  for (const auto& r : table.list(now)) (r.departed() ? departed : live).insert(r.reg.url);
  for (const auto& url : departed) {
    if (live.count(url) == 0) outbox.hold(url);
  }
}

// The new registration must already be in the table: with no live one for `url`, the filter
// matches no event.
Outbox::Released takeUpDeparture(const RegistrationTable& table, Outbox& outbox, const std::string& url, int64_t now) {
  std::vector<AgentRegistration> mine;
  for (const auto& r : table.list(now)) {
    if (r.reg.url == url && !r.departed()) mine.push_back(r.reg);
  }
  return outbox.release(url, [&](const OutboxEvent& e) {
    const EventScope scope = keptEventScope(e);
    return std::any_of(mine.begin(), mine.end(), [&](const AgentRegistration& r) { return watches(r, scope); });
  });
}

size_t expireRegistrations(RegistrationTable& table, Outbox& outbox, int64_t now) {
  // Expiring comes first, so that the list below names only the URLs that still have a
  // registration.
  const auto gone = table.expire(now);
  if (gone.empty()) return 0;
  std::set<std::string> named;
  for (const auto& r : table.list(now)) named.insert(r.reg.url);
  size_t lapsed = 0;
  for (const auto& r : gone) {
    // Live registrations that ran out share one summary line, departed ones get a line each: two
    // live and one departed log "2 registrations expired" plus one departure line, and 3 is
    // returned.
    if (!r.departed()) {
      ++lapsed;
      continue;
    }
    // Another registration of the URL still wants what waits there.
    const size_t dropped = named.count(r.reg.url) != 0 ? 0 : outbox.forget(r.reg.url);
    logf("relay: departed registration {} did not register again within {} of its deregistration; {} kept events "
         "dropped",
         describeRegistration(r.reg), formatDuration(table.departureGrace()), dropped);
  }
  if (lapsed > 0) logf("relay: {} registrations expired", lapsed);
  return gone.size();
}

}  // namespace tovan::relay
