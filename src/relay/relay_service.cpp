// The handlers of the relay's endpoints.
#include "relay/relay_service.h"

#include <fmt/format.h>

#include "core/json.h"
#include "core/log.h"
#include "core/quote.h"
#include "core/time.h"
#include "identity/hop_signature.h"
#include "relay/event_mapping.h"
#include "relay/forgejo_signature.h"

namespace tovan::relay {

namespace {

// A registration is a few hundred bytes; anything far larger is not one.
constexpr size_t kMaxRegistrationBody = 64 * 1024;

std::shared_ptr<const AccessTable> relayAccess() {
  auto loopback = std::make_shared<PeerSet>();
  loopback->addLoopback();
  auto table = std::make_shared<AccessTable>();
  // Listener URLs show the fleet's layout: this host's own users only.
  table->route("/register", anyone())
      .route("/hooks/forgejo", anyone())
      .route("/healthz", anyone())
      .route("/registrations", onlyFrom(std::move(loopback), "the registrations listing"));
  return table;
}

std::string firstHeader(const ServerRequest& request, std::string_view a, std::string_view b) {
  std::string value = request.header(a);
  return value.empty() ? request.header(b) : value;
}

}  // namespace

RelayService::RelayService(ServiceConfig config, RegistrationTable& table, FanOut& fanOut,
                           std::function<int64_t()> clock)
    : config_(std::move(config)), table_(table), fanOut_(fanOut), clock_(std::move(clock)), access_(relayAccess()) {}

void RelayService::HandleRegister(const ServerRequest& request, ServerResponse& response) {
  if (request.method != "POST" && request.method != "DELETE") return response.text(405, "method not allowed");
  HopVerdict verdict = HopVerdict::Unsigned;
  if (auto line = refuseBadHop(request, response, config_.fleetSecret, &verdict); !line.empty()) {
    logf("relay: {}", line);
    return;
  }
  if (verdict == HopVerdict::Unsigned && !config_.openRegistration) {
    logf("relay: refusing {} /register from {}: not signed with the fleet secret", request.method,
         request.remoteAddr);
    return response.text(401, "registration must be signed with the fleet secret");
  }
  if (request.body.size() > kMaxRegistrationBody) return response.text(413, "registration too large");
  auto reg = parseRegistration(request.body);
  if (!reg) return response.text(400, reg.error().message());

  const std::string what = fmt::format("repo={} issue={} branch={} url={}", reg->repo, reg->issue,
                                       quote(reg->branch), reg->url);
  if (request.method == "DELETE") {
    if (!table_.remove(*reg)) return response.text(404, "not registered");
    logf("relay: deregistered {} (from {})", what, request.remoteAddr);
    return response.json(200, "{}");
  }
  switch (table_.add(*reg, clock_())) {
    case AddOutcome::Full:
      logf("relay: refusing registration {}: {} registrations already", what, kMaxRegistrations);
      return response.text(503, "too many registrations");
    case AddOutcome::Renewed:
      logf("relay: renewed {} (from {})", what, request.remoteAddr);
      break;
    case AddOutcome::Added:
      logf("relay: registered {} (from {})", what, request.remoteAddr);
      break;
  }
  response.json(200, "{}");
}

void RelayService::HandleForgejo(const ServerRequest& request, ServerResponse& response) {
  if (request.method != "POST") return response.text(405, "method not allowed");
  const std::string delivery = firstHeader(request, "X-Forgejo-Delivery", "X-Gitea-Delivery");
  // Nothing of the body is read before its signature is known to be right.
  if (!signatureMatches(config_.webhookSecret, request.body, deliverySignature(request))) {
    // A form-encoded delivery is never seen as Forgejo signed it: the one
    // setting to change is the webhook's content type.
    const std::string contentType = request.header("Content-Type");
    if (contentType.rfind("application/x-www-form-urlencoded", 0) == 0) {
      logf("relay: refusing delivery {} from {}: sent form-encoded", quote(delivery), request.remoteAddr);
      return response.text(401, "missing or wrong signature: the webhook sends " + contentType +
                                    "; set its content type to application/json");
    }
    logf("relay: refusing delivery {} from {}: missing or wrong signature", quote(delivery), request.remoteAddr);
    return response.text(401, "missing or wrong signature");
  }
  const std::string eventName = firstHeader(request, "X-Forgejo-Event", "X-Gitea-Event");
  if (!recent_.firstSighting(delivery, clock_())) {
    logf("relay: delivery {} ({}) seen before; not relayed again", delivery, eventName);
    return response.text(200, "already delivered");
  }
  MappedDelivery mapped = mapDelivery(eventName, request.body);
  switch (mapped.kind) {
    case DeliveryKind::Test:
      logf("relay: delivery {}: test delivery received", delivery);
      return response.text(200, "tovan relay: the webhook works (test deliveries are not relayed)");
    case DeliveryKind::Ignored:
      logf("relay: delivery {}: {}; nothing relayed", delivery, mapped.reason);
      return response.text(200, "not relayed: " + mapped.reason);
    case DeliveryKind::Invalid:
      logf("relay: delivery {} ({}): {}; nothing relayed", delivery, eventName, mapped.reason);
      return response.text(400, mapped.reason);
    case DeliveryKind::Relayed:
      break;
  }
  const auto urls = table_.targets(mapped.scope(), clock_());
  logf("relay: delivery {}: {} repo={} issue={} branch={} -> {} listeners", delivery, mapped.event.event,
       mapped.event.repo, mapped.event.issue, quote(mapped.event.branch), urls.size());
  fanOut_.deliver(urls, mapped.body(), delivery);
  response.text(200, fmt::format("relayed to {} listeners", urls.size()));
}

void RelayService::HandleHealthz(const ServerRequest& request, ServerResponse& response) {
  if (request.method != "GET" && request.method != "HEAD") return response.text(405, "method not allowed");
  response.json(200, R"({"status":"ok"})");
}

void RelayService::HandleRegistrations(const ServerRequest& request, ServerResponse& response) {
  if (request.method != "GET") return response.text(405, "method not allowed");
  OrderedJson list = OrderedJson::array();
  for (const auto& r : table_.list(clock_())) {
    OrderedJson entry = registrationJson(r);
    entry["expires_at"] = Time::fromUnix(r.expiresAt, 0, 0).rfc3339();
    list.push_back(std::move(entry));
  }
  response.json(200, toJson(list));
}

void RelayService::addRoutes(HttpServer& server) {
  server.handle("/register", [this](const ServerRequest& q, ServerResponse& r) { HandleRegister(q, r); });
  server.handle("/hooks/forgejo", [this](const ServerRequest& q, ServerResponse& r) { HandleForgejo(q, r); });
  server.handle("/healthz", [this](const ServerRequest& q, ServerResponse& r) { HandleHealthz(q, r); });
  server.handle("/registrations", [this](const ServerRequest& q, ServerResponse& r) { HandleRegistrations(q, r); });
  server.restrict(access_, [](const std::string& line) { logf("relay: {}", line); });
}

}  // namespace tovan::relay
