// What the dispatcher last learnt of its surroundings, for `dispatcher
// status`: each slot's listener as last checked (answering, unreachable
// since when, calling itself by another name, failing the fleet secret),
// the relay registration and when it is next renewed, and whether the
// logins of its own tokens are known. Served as GET /health.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "core/time.h"
#include "identity/slot_identity_check.h"

namespace tovan::dispatcher {

class HealthBoard {
 public:
  // The own logins as they stand: the known ones and the owners of the
  // tokens whose login is not known yet.
  struct OwnLoginsView {
    std::vector<std::string> known;
    std::vector<std::string> unknownOwners;
  };

  // Records one identity check of `slot`. "since" moves only when the
  // outcome (or the name the listener gives) changes.
  void recordSlot(const std::string& slot, const SlotIdentity& identity, Time now);
  void relayRegistered(const std::string& relayURL, Time now, std::chrono::milliseconds renewEvery);
  void relayFailed(const std::string& relayURL, const std::string& error, Time now,
                   std::chrono::milliseconds retryEvery);
  void setOwnLogins(std::function<OwnLoginsView()> view);

  // {"own_logins": {"known": bool, "logins": [...], "unknown": [...]},
  //  "relay": {"url", "registered", "registered_at", "renews_at", "last_error", "failed_at"},
  //  "slots": {"<name>": {"state", "since", "checked_at", "calls_itself", "detail"}}}
  // with every configured slot (state "unchecked" before its first check);
  // times are RFC 3339 or null.
  std::string listing(const std::vector<std::string>& slots) const;

 private:
  struct SlotEntry {
    std::string state;
    std::string callsItself;
    std::string detail;
    Time since;
    Time checkedAt;
  };
  mutable std::mutex mu_;
  std::map<std::string, SlotEntry> slots_;
  std::string relayURL_;
  bool registered_ = false;
  Time registeredAt_;
  Time renewsAt_;
  std::string relayError_;
  Time relayFailedAt_;
  std::function<OwnLoginsView()> ownLogins_;
};

}  // namespace tovan::dispatcher
