// How often the relay's clients renew their registration, and how long the
// relay keeps one that is not renewed. Renewals come every few minutes, so a
// relay that lost its registrations file hears from every listener and the
// dispatcher again within one period; a registration is forgotten after
// several renewals in a row were missed.
#pragma once

#include <chrono>
#include <string>

#include "core/log.h"
#include "identity/relay.h"

namespace tovan {

inline constexpr std::chrono::minutes kRelayRenewalPeriod{3};
inline constexpr std::chrono::minutes kRelayRegistrationLifetime{15};

// The renewal period of `agent wakeup` and `dispatcher run`
// (TOVAN_TEST_RELAY_REFRESH replaces it in tests).
std::chrono::milliseconds relayRenewalPeriod();

// The log line of each renewal of one registration. Every registered process
// renews every few minutes, so a renewal that changed nothing is debug; one
// that follows failed renewals, or that the relay took as new (it had lost
// or dropped the registration), is info.
class RenewalLog {
 public:
  struct Line {
    LogLevel level = LogLevel::Debug;
    std::string message;
  };

  // A renewal the relay accepted, and what it did with it.
  Line accepted(RelayRegistration what);
  // A renewal that failed (its own line is the caller's warning).
  void failed() { ++failures_; }

 private:
  int failures_ = 0;  // in a row, since the last accepted renewal
};

}  // namespace tovan
