// The health part of `dispatcher status`: what a running dispatcher lists
// on GET /health (each slot's listener as last checked, the relay
// registration, the own logins), read back and shown beside the slots.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "core/time.h"

namespace tovan::dispatcher {

struct SlotHealthStatus {
  std::string state;  // "ok", "unchecked", "unreachable", "bad_status", "misnamed", "no_proof", "wrong_secret"
  Time since;         // when the listener began to answer so
  Time checkedAt;
  std::string callsItself;  // the name a misnamed listener gives
  std::string detail;       // what failed, as the dispatcher logged it
};

struct FleetHealth {
  bool available = false;  // false: the dispatcher lists no health (an older one)
  std::map<std::string, SlotHealthStatus> slots;
  std::string relayURL;
  bool registered = false;
  Time registeredAt;
  Time renewsAt;  // the next renewal (or retry, after a failed one)
  std::string relayError;
  Time relayFailedAt;
  bool loginsKnown = false;
  std::vector<std::string> logins;
  std::vector<std::string> unknownLoginOwners;
};

// The body of a GET of /health.
Result<FleetHealth> readHealthListing(std::string_view body);

// The STATUS cell of a slot: its status while its listener answers as
// itself, else what is wrong ("unreachable since 14:03:07", "misnamed:
// calls itself tovan-slot-2", ...), after "busy, " for a busy slot.
std::string slotStatusCell(const std::string& status, const std::string& slot, const FleetHealth& health, Time now);

// "Relay: ..." and "Own logins: ..." lines; empty when no health is listed.
std::string formatHealthLines(const FleetHealth& health, Time now);

// A slot's "health" object ({"state","since","checked_at","calls_itself","detail"}, or null).
nlohmann::ordered_json slotHealthJson(const std::string& slot, const FleetHealth& health);
// The document's "relay" ({"url","registered","registered_at","renews_at","last_error"})
// and "own_logins" ({"known","logins","unknown"}) objects, or null.
nlohmann::ordered_json relayHealthJson(const FleetHealth& health);
nlohmann::ordered_json ownLoginsJson(const FleetHealth& health);

}  // namespace tovan::dispatcher
