// The handlers of the relay's endpoints.
#include "relay/relay_service.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/duration.h"
#include "core/json.h"
#include "core/log.h"
#include "core/quote.h"
#include "core/time.h"
#include "identity/hop_signature.h"
#include "identity/relay.h"
#include "relay/departures.h"
#include "relay/event_mapping.h"
#include "relay/forgejo_signature.h"
#include "relay/relay_metrics.h"

namespace tovan::relay {

namespace {

// A registration is a few hundred bytes; anything far larger is not one.
constexpr size_t kMaxRegistrationBody = 64 * 1024;

// Answers the relay's HTTP endpoints on top of the registration table and the outbox. A
// registration passes the signature checks, changes the table and then tells the outbox to hold,
// wake or release what waits for that URL. A webhook delivery passes its signature, is checked for
// repeats, is mapped to an event, matched to URLs and handed to the outbox. The handlers answer
// once the event is accepted there, without waiting for any listener. addRoutes ties the handlers
// to a server along with the access table built here, which decides who may reach each path.
std::shared_ptr<const AccessTable> relayAccess(const std::string& fleetSecret, std::vector<AddressRange> metricsFrom) {
  auto loopback = std::make_shared<PeerSet>();
  loopback->addLoopback();
  auto scrapers = std::make_shared<PeerSet>();
  scrapers->addLoopback().addRanges("--allow-from", std::move(metricsFrom));
  auto table = std::make_shared<AccessTable>();
  // Listener URLs show the fleet's layout: this host's own users only.
  table->route("/register", anyone())
      .route("/hooks/forgejo", anyone())
      .route("/healthz", anyone())
      .route("/registrations", onlyFrom(std::move(loopback), "the registrations listing"))
      .route("/metrics", onlyFrom(std::move(scrapers), "/metrics"))
      // A wrong signature is refused here; the handler tells a right one from none.
      .route("/fleet-check", signedHopOr(fleetSecret, anyone()));
  return table;
}

// An empty value counts as absent, so the second name is tried in that case too.
std::string firstHeader(const ServerRequest& request, std::string_view a, std::string_view b) {
  std::string value = request.header(a);
  return value.empty() ? request.header(b) : value;
}

}  // namespace

// access_ is built from config_ and not from the parameter, which has been moved from by then;
// config_ therefore has to be initialised before access_.
RelayService::RelayService(ServiceConfig config, RegistrationTable& table, Outbox& outbox,
                           std::function<int64_t()> clock, RelayMetrics* metrics)
    : config_(std::move(config)),
      table_(table),
      outbox_(outbox),
      clock_(std::move(clock)),
      metrics_(metrics),
      access_(relayAccess(config_.fleetSecret, config_.metricsFrom)) {
  // Both gauges are set to 0 at once, so they have a value before the first scrape computes one.
  if (metrics_ != nullptr) {
    metrics_->registrations.set({}, 0);
    metrics_->departed.set({}, 0);
    // The gauges are worked out at scrape time from the table, so no handler has to keep them in
    // step. The callback holds `this`, so the service must outlive any scrape of the registry.
    metrics_->http.registry().beforeScrape([this] {
      const auto regs = table_.list(clock_());
      const auto departed = std::count_if(regs.begin(), regs.end(), [](const Registration& r) { return r.departed(); });
      // list includes the departed ones, so they are subtracted: 5 listed with 2 departed shows 3
      // registered and 2 departed.
      metrics_->registrations.set({}, static_cast<double>(regs.size()) - static_cast<double>(departed));
      metrics_->departed.set({}, static_cast<double>(departed));
    });
  }
}

void RelayService::refused(const std::string& route, const std::string& reason) {
  if (metrics_ != nullptr) metrics_->http.refused(route, reason);
}

// The set includes departed receivers, because list returns them until their grace ends. Leaving
// them out would tell the outbox not to retain the events kept for their return.
void RelayService::retainRegisteredReceivers() {
  std::set<std::string> live;
  for (const auto& r : table_.list(clock_())) live.insert(r.reg.url);
  outbox_.retain(live);
}

// The qualified name is needed: unqualified, it would find this member and not the free function.
// The same holds for expireRegistrations below.
void RelayService::holdDepartedReceivers() { relay::holdDepartedReceivers(table_, outbox_, clock_()); }

size_t RelayService::expireRegistrations() { return relay::expireRegistrations(table_, outbox_, clock_()); }

void RelayService::HandleRegister(const ServerRequest& request, ServerResponse& response) {
  if (request.method != "POST" && request.method != "DELETE") return response.text(405, "method not allowed");
  HopVerdict verdict = HopVerdict::Unsigned;
  // A non-empty line means the request was refused and the response already written, so it is only
  // logged and counted here. A request without a signature gets past this point and is judged by
  // the next check.
  if (auto line = refuseBadHop(request, response, config_.fleetSecret, &verdict); !line.empty()) {
    logf("relay: {}", line);
    refused("/register", "signature");
    return;
  }
  // With open registration an unsigned request is let through; a wrong signature was refused above
  // either way.
  if (verdict == HopVerdict::Unsigned && !config_.openRegistration) {
    logf("relay: refusing {} /register from {}: not signed with the fleet secret", request.method,
         request.remoteAddr);
    refused("/register", "unsigned");
    return response.text(401, "registration must be signed with the fleet secret");
  }
  // Checked before parsing, so an oversized body is never turned into a JSON document.
  if (request.body.size() > kMaxRegistrationBody) return response.text(413, "registration too large");
  auto reg = parseRegistration(request.body);
  if (!reg) return response.text(400, reg.error().message());

  const std::string what = describeRegistration(*reg);
  if (request.method == "DELETE") {
    switch (table_.depart(*reg, clock_())) {
      case DepartOutcome::NotRegistered:
        return response.text(404, "not registered");
      case DepartOutcome::Removed:
        // Another live registration names this URL, so its outbox is left as it is and deliveries
        // go on.
        logf("relay: deregistered {} (from {}); its URL stays registered otherwise", what, request.remoteAddr);
        break;
      case DepartOutcome::Departed:
        // Nothing is POSTed to it from now on; what comes for it is kept
        // for its return (a restart), and dropped if it does not come back.
        outbox_.hold(reg->url);
        logf("relay: deregistered {} (from {}); its events are kept for {} for it to register again", what,
             request.remoteAddr, formatDuration(table_.departureGrace()));
        break;
    }
    return response.json(200, "{}");
  }
  switch (table_.add(*reg, clock_())) {
    case AddOutcome::Full:
      logf("relay: refusing registration {}: {} registrations already", what, kMaxRegistrations);
      refused("/register", "full");
      return response.text(503, "too many registrations");
    // The only outcome answered as Renewed. Added and Returned leave the switch and share the
    // answer at the end.
    case AddOutcome::Renewed:
      // Renewals come every few minutes from everyone: not logged. A
      // receiver that renews is up, so what waits for it is tried at once.
      outbox_.wake(reg->url);
      return response.json(200, relayRegistrationAnswer(RelayRegistration::Renewed));
    case AddOutcome::Added:
      logf("relay: registered {} (from {})", what, request.remoteAddr);
      // The URL may already have events waiting through another registration, and registering
      // shows that the receiver is up.
      outbox_.wake(reg->url);
      break;
    case AddOutcome::Returned: {
      // Back within the grace: what was kept goes out, in order, as far as
      // this registration watches it (it may have come back narrower).
      const auto released = takeUpDeparture(table_, outbox_, reg->url, clock_());
      std::string dropped;
      // Example: a listener that watched a whole repository and returns for one issue gets that
      // issue's kept events; the others are counted as dropped and mentioned in the log.
      if (released.dropped > 0) {
        dropped = fmt::format(", {} dropped that this registration does not watch", released.dropped);
      }
      logf("relay: registered {} (from {}) again after deregistering: {} kept events to deliver{}", what,
           request.remoteAddr, released.kept, dropped);
      break;
    }
  }
  // The caller learns that the relay had no such registration, so one that
  // the relay lost is said where it was renewed too.
  response.json(200, relayRegistrationAnswer(RelayRegistration::Added));
}

void RelayService::HandleForgejo(const ServerRequest& request, ServerResponse& response) {
  if (request.method != "POST") return response.text(405, "method not allowed");
  const std::string delivery = firstHeader(request, "X-Forgejo-Delivery", "X-Gitea-Delivery");
  // Nothing of the body is read before its signature is known to be right.
  if (!signatureMatches(config_.webhookSecret, request.body, deliverySignature(request))) {
    // A form-encoded delivery is never seen as Forgejo signed it: the one
    // setting to change is the webhook's content type.
    const std::string contentType = request.header("Content-Type");
    // rfind with position 0 tests for a prefix, so a content type with parameters after it, such
    // as a charset, is recognised as well.
    if (contentType.rfind("application/x-www-form-urlencoded", 0) == 0) {
      logf("relay: refusing delivery {} from {}: sent form-encoded", quote(delivery), request.remoteAddr);
      return response.text(401, "missing or wrong signature: the webhook sends " + contentType +
                                    "; set its content type to application/json");
    }
    logf("relay: refusing delivery {} from {}: missing or wrong signature", quote(delivery), request.remoteAddr);
    refused("/hooks/forgejo", "signature");
    return response.text(401, "missing or wrong signature");
  }
  const std::string eventName = firstHeader(request, "X-Forgejo-Event", "X-Gitea-Event");
  // Tested before the body is mapped, so a repeated test or ignored delivery is counted as
  // "duplicate" and not under its own reason again.
  if (!recent_.firstSighting(delivery, clock_())) {
    logf("relay: delivery {} ({}) seen before; not relayed again", delivery, eventName);
    if (metrics_ != nullptr) metrics_->ignored.add({"duplicate"});
    return response.text(200, "already delivered");
  }
  MappedDelivery mapped = mapDelivery(eventName, request.body);
  // Only Relayed goes on. A test or an ignored event is answered 200, as the delivery itself was
  // in order; a body that cannot be mapped gets 400 with the reason.
  switch (mapped.kind) {
    case DeliveryKind::Test:
      logf("relay: delivery {}: test delivery received", delivery);
      if (metrics_ != nullptr) metrics_->ignored.add({"test"});
      return response.text(200, "tovan relay: the webhook works (test deliveries are not relayed)");
    case DeliveryKind::Ignored:
      logf("relay: delivery {}: {}; nothing relayed", delivery, mapped.reason);
      if (metrics_ != nullptr) metrics_->ignored.add({"ignored"});
      return response.text(200, "not relayed: " + mapped.reason);
    case DeliveryKind::Invalid:
      logf("relay: delivery {} ({}): {}; nothing relayed", delivery, eventName, mapped.reason);
      if (metrics_ != nullptr) metrics_->ignored.add({"invalid"});
      return response.text(400, mapped.reason);
    case DeliveryKind::Relayed:
      break;
  }
  // The receivers are fixed here: a listener that registers after this point does not get the
  // event. No match is not an error, and the event is still offered to the outbox and answered as
  // accepted for 0 listeners.
  const auto urls = table_.targets(mapped.scope(), clock_());
  OutboxEvent event{deliveryId(mapped, delivery), clock_(), mapped.event.repo, mapped.event.commentId,
                    mapped.body()};
  auto accepted = outbox_.accept(event, urls);
  if (!accepted) {
    logf("relay: delivery {}: {}; answered 503", delivery, accepted.error().message());
    return response.text(503, "the relay could not record the event; nothing was accepted");
  }
  // The second check for repeats goes by the comment and not by the delivery id. It catches a
  // comment that catch-up took first, or one that arrived under another delivery id.
  if (*accepted == AcceptOutcome::AlreadyAccepted) {
    logf("relay: delivery {}: comment {} accepted before; not relayed again", delivery, mapped.event.commentId);
    if (metrics_ != nullptr) metrics_->ignored.add({"duplicate"});
    return response.text(200, "already accepted");
  }
  // Counted only once the outbox has newly accepted the event, so a comment that also came through
  // catch-up is counted under one source.
  if (metrics_ != nullptr) metrics_->received.add({mapped.event.event, "webhook"});
  logf("relay: delivery {}: {} repo={} issue={} branch={} -> {} listeners (as {})", delivery, mapped.event.event,
       mapped.event.repo, mapped.event.issue, quote(mapped.event.branch), urls.size(), event.id);
  response.text(200, fmt::format("accepted for {} listeners", urls.size()));
}

// Reads neither the table nor the outbox, so it tells that the server answers and nothing about
// deliveries.
void RelayService::HandleHealthz(const ServerRequest& request, ServerResponse& response) {
  if (request.method != "GET" && request.method != "HEAD") return response.text(405, "method not allowed");
  response.json(200, R"({"status":"ok"})");
}

void RelayService::HandleRegistrations(const ServerRequest& request, ServerResponse& response) {
  if (request.method != "GET") return response.text(405, "method not allowed");
  OrderedJson list = OrderedJson::array();
  // One reading of the clock serves both the expiry filter and the ages, so the entries of one
  // listing agree with each other.
  const int64_t now = clock_();
  for (const auto& r : table_.list(now)) {
    // A departed one shows "departed_at"; its "expires_at" is the end of its
    // grace and its outbox_depth what is kept for its return.
    OrderedJson entry = registrationJson(r);
    entry["expires_at"] = Time::fromUnix(r.expiresAt, 0, 0).rfc3339();
    const ReceiverDepth depth = outbox_.depth(r.reg.url);
    entry["outbox_depth"] = depth.depth;
    // The age is given only when something waits, since an empty outbox has no oldest event. With
    // the oldest from 940 and `now` at 1000 it is 60 seconds.
    if (depth.depth > 0) entry["oldest_undelivered"] = formatDuration(std::chrono::seconds(now - depth.oldestAt));
    entry["outbox_dropped"] = depth.dropped;
    if (auto position = outbox_.position(r.reg.repo)) entry["catch_up_position"] = position->utc().rfc3339();
    list.push_back(std::move(entry));
  }
  response.json(200, toJson(list));
}

void RelayService::HandleFleetCheck(const ServerRequest& request, ServerResponse& response) {
  if (request.method != "GET") return response.text(405, "method not allowed");
  // Without a secret there is nothing to compare, so this is answered before any signature is
  // looked at and the caller can tell "none" from a mismatch.
  if (config_.fleetSecret.empty()) return response.json(200, R"({"fleet_secret":"none"})");
  // The access table judged the signature against the same clock.
  if (verifyHop(request, config_.fleetSecret, Time::now().unixSeconds()) != HopVerdict::Valid) {
    return response.text(401, "not signed with the fleet secret");
  }
  response.json(200, R"({"fleet_secret":"match"})");
}

// The handlers capture `this`, so the service must outlive the server's use of them. A path added
// here needs its rule in relayAccess as well, since restrict applies that table to the server.
void RelayService::addRoutes(HttpServer& server) {
  server.handle("/register", [this](const ServerRequest& q, ServerResponse& r) { HandleRegister(q, r); });
  server.handle("/hooks/forgejo", [this](const ServerRequest& q, ServerResponse& r) { HandleForgejo(q, r); });
  server.handle("/healthz", [this](const ServerRequest& q, ServerResponse& r) { HandleHealthz(q, r); });
  server.handle("/registrations", [this](const ServerRequest& q, ServerResponse& r) { HandleRegistrations(q, r); });
  server.handle("/fleet-check", [this](const ServerRequest& q, ServerResponse& r) { HandleFleetCheck(q, r); });
  if (metrics_ != nullptr) metrics_->http.attach(server);
  server.restrict(access_, [](const std::string& line) { logf("relay: {}", line); });
}

}  // namespace tovan::relay
