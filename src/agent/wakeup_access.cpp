// The wakeup listener's access table and the peer sets behind it.
#include "agent/wakeup_access.h"

#include <fmt/format.h>

#include "agent/wakeup_filters.h"
#include "core/quote.h"
#include "identity/hop_signature.h"
#include "identity/tokens.h"
#include "identity/wakeup_event.h"

namespace tovan::agent {

namespace {

// Builds the table that decides which peers may reach each path of the wakeup listener, and keeps
// its host-based peer sets up to date. make checks the address ranges and both URLs before it
// creates anything, then fills the sets and hands them to the route rules. The rules share the
// relay and dispatcher sets with ListenerAccess, so a later refresh also takes effect in routes
// already set up. runWakeup calls refresh once before it serves and again at each relay renewal.
Result<std::string> hostOfFlag(const std::string& url, const char* flag) {
  auto host = urlHostName(url);
  if (!host || host->empty()) return Error::make(fmt::format("invalid {} {}: no host", flag, quote(url)));
  return *host;
}

// Who may deliver a notification depends on its type: the relay's events
// from the relay, everything else from the dispatcher.
AccessRule deliveries(std::shared_ptr<const PeerSet> relay, std::shared_ptr<const PeerSet> dispatcher) {
  return [relay = std::move(relay), dispatcher = std::move(dispatcher)](const ServerRequest& request) {
    // The type is read from the body of each request, so one path serves both kinds of sender:
    // action_run is checked against the relay's set, dispatch against the dispatcher's. A type
    // that isRelayEventType does not recognise falls to the dispatcher's set.
    const std::string event = readNotificationKeys(request.body).event;
    const PeerSet& peers = isRelayEventType(event) ? *relay : *dispatcher;
    if (peers.contains(request.remoteAddr)) return AccessVerdict::admit();
    return AccessVerdict::refuse(fmt::format("event {} is only accepted from {}", quote(event), peers.describe()));
  };
}

}  // namespace

Result<std::unique_ptr<ListenerAccess>> ListenerAccess::make(const std::string& relayURL,
                                                             const std::string& dispatcherURL,
                                                             const std::vector<std::string>& allowFrom,
                                                             const std::string& fleetSecret) {
  auto ranges = parseAddressRanges(allowFrom, "--allow-from");
  if (!ranges) return ranges.error();
  auto relayHost = hostOfFlag(relayURL, "--relay");
  if (!relayHost) return relayHost.error();
  auto dispatcherHost = hostOfFlag(dispatcherURL, "--dispatcher-url");
  if (!dispatcherHost) return dispatcherHost.error();

  auto access = std::make_unique<ListenerAccess>();
  access->loopback_->addLoopback();
  access->relay_->addLoopback().addHost("the relay's host", *relayHost).addRanges("--allow-from", *ranges);
  access->dispatcher_->addLoopback()
      .addHost("the dispatcher's host", *dispatcherHost)
      .addRanges("--allow-from", *ranges);
  // Holds no host name, so refresh need not reach it; the route's rule can own it without a member
  // here.
  auto scrapers = std::make_shared<PeerSet>();
  scrapers->addLoopback().addRanges("--allow-from", *ranges);
  access->table_->route("/healthz", anyone())
      .route("/pending", onlyFrom(access->loopback_, "/pending"))
      .route("/metrics", onlyFrom(std::move(scrapers), "/metrics"))
      .route("/wakeup", signedHopOr(fleetSecret, deliveries(access->relay_, access->dispatcher_)));
  return access;
}

std::vector<std::string> ListenerAccess::refresh() {
  std::vector<std::string> warnings;
  // Only these two sets were given hosts in make; the others hold loopback and fixed ranges.
  for (auto* peers : {relay_.get(), dispatcher_.get()}) {
    for (const auto& err : peers->refresh()) {
      // A failed lookup becomes a line of text, not an Error, so the listener keeps running and
      // the other host is still looked up.
      warnings.push_back(fmt::format("warning: {} (deliveries are accepted from the addresses it last resolved to, if any)", err.message()));
    }
  }
  return warnings;
}

// Apart from the two detail() parts this text is fixed, so a change to the routes in make needs
// the same change here.
std::vector<std::string> ListenerAccess::describe() const {
  return {
      "relay events (issue_comment, pull_request_closed, action_run) accepted from " + relay_->detail(),
      "other events (dispatch, stop, broadcast, ...) accepted from " + dispatcher_->detail(),
      "/pending answered on loopback only; /metrics on loopback and --allow-from",
  };
}

}  // namespace tovan::agent
