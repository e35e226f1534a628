// The renewal period, with its test seam.
#include "identity/relay_renewal.h"

#include <fmt/format.h>

#include "core/tunable.h"

namespace tovan {

// Supplies the renewal period and words the log line for an accepted renewal, using the failures
// counted since the last one.
std::chrono::milliseconds relayRenewalPeriod() { return tunableDuration("relay_refresh", kRelayRenewalPeriod); }

RenewalLog::Line RenewalLog::accepted(RelayRegistration what) {
  const int failures = failures_;
  // Cleared whatever the relay answered, so a run of failures is reported once: two failures give
  // " after 2 failed renewals", and the next accepted renewal counts from 0.
  failures_ = 0;
  const std::string after =
      failures == 0 ? "" : fmt::format(" after {} failed renewal{}", failures, failures == 1 ? "" : "s");
  if (what == RelayRegistration::Added) {
    return {LogLevel::Info, "relay registration restored" + after +
                                ": the relay no longer had it (it lost its registrations, or this one expired)"};
  }
  if (failures > 0) return {LogLevel::Info, "relay registration refreshed" + after};
  return {LogLevel::Debug, "relay registration refreshed"};
}

}  // namespace tovan
