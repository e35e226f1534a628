// The dispatcher's access table and the peer sets behind it.
#include "dispatcher/access.h"

#include <set>

#include "dispatcher/dispatcher.h"
#include "identity/hop_signature.h"
#include "identity/tokens.h"

namespace tovan::dispatcher {

namespace {

// A chat request names no comment that Forgejo could confirm: only the
// host's own processes may hand one over through HTTP (the embedded sync
// loop calls the intake directly). Every other event is open.
AccessRule wakeupDeliveries(std::shared_ptr<const PeerSet> loopback) {
  return [loopback = std::move(loopback)](const ServerRequest& request) {
    auto evt = WakeupEvent::parse(std::string_view(request.body).substr(0, kMaxEventBody));
    if (!evt || evt->event != "matrix_message" || loopback->contains(request.remoteAddr)) {
      return AccessVerdict::admit();
    }
    return AccessVerdict::refuse("matrix_message is only accepted from loopback");
  };
}

}  // namespace

DispatcherAccess::DispatcherAccess(const std::vector<SlotConfig>& slots, std::vector<AddressRange> allowFrom,
                                   const std::string& fleetSecret) {
  loopback_->addLoopback();
  slots_->addLoopback();
  std::set<std::string> hosts;
  for (const auto& slot : slots) {
    auto host = urlHostName(slot.url);
    if (host && !host->empty() && hosts.insert(*host).second) slots_->addHost("the slots' hosts", *host);
  }
  scrapers_->addLoopback().addRanges("--allow-from", allowFrom);
  slots_->addRanges("--allow-from", std::move(allowFrom));

  table_->route("/healthz", anyone())
      .route("/wakeup", signedHopOr(fleetSecret, wakeupDeliveries(loopback_)))
      .route("/slot/free", onlyFrom(slots_, "/slot/free"))
      .route("/slot/opened-pr", onlyFrom(slots_, "/slot/opened-pr"))
      .route("/slots", onlyFrom(slots_, "/slots"))
      .route("/queue", onlyFrom(slots_, "/queue"))
      .route("/health", onlyFrom(slots_, "/health"))
      .route("/broadcast", onlyFrom(loopback_, "broadcast"))
      .route("/metrics", onlyFrom(scrapers_, "/metrics"));
}

std::vector<Error> DispatcherAccess::refresh() { return slots_->refresh(); }

std::string DispatcherAccess::describe() const {
  return "slot reports, /slots, /queue and /health accepted from " + slots_->detail() +
         "; /broadcast, and chat requests posted to /wakeup, from loopback only; /metrics from " +
         scrapers_->detail();
}

}  // namespace tovan::dispatcher
