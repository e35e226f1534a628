// The dispatcher's health record and its listing (see health_board.h).
#include "dispatcher/health_board.h"

#include "core/json.h"

namespace tovan::dispatcher {

namespace {

// Keeps the latest result of each slot's identity check, the state of the relay registration and a
// callback for the own logins, and renders them as one JSON text. The recording methods overwrite
// what was there, so no history builds up. One mutex guards all fields; the listing copies what it
// needs under it and calls the callback only after releasing it.
Time later(Time t, std::chrono::milliseconds d) {
  const int64_t ms = d.count();
  // The milliseconds are split, and nanoseconds beyond a full second are carried over. For 5.8 s
  // plus 1500 ms, nanos is 1'300'000'000 and seconds is 5 + 1 + 1 = 7, giving 7.3 s. The delay
  // must not be negative.
  int64_t nanos = t.nanos() + (ms % 1000) * 1'000'000;
  int64_t seconds = t.unixSeconds() + ms / 1000 + nanos / 1'000'000'000;
  return Time::fromUnix(seconds, static_cast<int32_t>(nanos % 1'000'000'000), 0).local();
}

OrderedJson boardTime(Time t) { return t.isZero() ? OrderedJson(nullptr) : OrderedJson(t.rfc3339()); }

}  // namespace

void HealthBoard::recordSlot(const std::string& slot, const SlotIdentity& identity, Time now) {
  std::lock_guard lock(mu_);
  SlotEntry& e = slots_[slot];
  const std::string state(identity.word());
  // Kept only for a misnamed listener, so that a name reported with another outcome does not move
  // "since".
  const std::string callsItself = identity.outcome == SlotIdentityOutcome::Misnamed ? identity.reportedName : "";
  if (e.state != state || e.callsItself != callsItself) {
    e.state = state;
    e.callsItself = callsItself;
    e.since = now;
  }
  // Refreshed at every check, even when the state stays the same, so it tells the latest failure.
  e.detail = identity.proven() ? "" : identity.error(slot).message();
  e.checkedAt = now;
}

void HealthBoard::relayRegistered(const std::string& relayURL, Time now, std::chrono::milliseconds renewEvery) {
  std::lock_guard lock(mu_);
  relayURL_ = relayURL;
  registered_ = true;
  registeredAt_ = now;
  renewsAt_ = later(now, renewEvery);
  relayError_.clear();
  relayFailedAt_ = Time();
}

void HealthBoard::relayFailed(const std::string& relayURL, const std::string& error, Time now,
                              std::chrono::milliseconds retryEvery) {
  std::lock_guard lock(mu_);
  // The registered flag and its time stay untouched, so an earlier registration is listed beside
  // the error until relayRegistered clears it.
  relayURL_ = relayURL;
  relayError_ = error;
  relayFailedAt_ = now;
  renewsAt_ = later(now, retryEvery);
}

void HealthBoard::setOwnLogins(std::function<OwnLoginsView()> view) {
  std::lock_guard lock(mu_);
  ownLogins_ = std::move(view);
}

std::string HealthBoard::listing(const std::vector<std::string>& slots) const {
  std::function<OwnLoginsView()> ownLogins;
  OrderedJson doc = OrderedJson::object();
  {
    std::lock_guard lock(mu_);
    ownLogins = ownLogins_;
    OrderedJson relay = OrderedJson::object();
    relay["url"] = relayURL_;
    relay["registered"] = registered_;
    relay["registered_at"] = boardTime(registeredAt_);
    relay["renews_at"] = boardTime(renewsAt_);
    relay["last_error"] = relayError_;
    relay["failed_at"] = boardTime(relayFailedAt_);
    OrderedJson list = OrderedJson::object();
    // The caller's names decide what is listed: a recorded slot that is not among them is left
    // out.
    for (const auto& name : slots) {
      OrderedJson entry = OrderedJson::object();
      auto it = slots_.find(name);
      // Declared outside the conditional so that the reference below stays valid for the whole
      // round. Its zero times are listed as null.
      const SlotEntry none{"unchecked", "", "", Time(), Time()};
      const SlotEntry& e = it == slots_.end() ? none : it->second;
      entry["state"] = e.state;
      entry["since"] = boardTime(e.since);
      entry["checked_at"] = boardTime(e.checkedAt);
      entry["calls_itself"] = e.callsItself;
      entry["detail"] = e.detail;
      list[name] = std::move(entry);
    }
    doc["relay"] = std::move(relay);
    doc["slots"] = std::move(list);
  }
  // Asked outside mu_: the own logins have locks of their own.
  OrderedJson logins = OrderedJson::object();
  OwnLoginsView view = ownLogins ? ownLogins() : OwnLoginsView{};
  logins["known"] = view.unknownOwners.empty();
  logins["logins"] = view.known;
  logins["unknown"] = view.unknownOwners;
  OrderedJson out = OrderedJson::object();
  out["own_logins"] = std::move(logins);
  // Put together anew so that the keys come out in byte order, although the logins were asked for
  // last.
  out["relay"] = std::move(doc["relay"]);
  out["slots"] = std::move(doc["slots"]);
  return toJson(out);
}

}  // namespace tovan::dispatcher
