// The renewal period, with its test seam.
#include "identity/relay_renewal.h"

#include "core/tunable.h"

namespace tovan {

std::chrono::milliseconds relayRenewalPeriod() { return tunableDuration("relay_refresh", kRelayRenewalPeriod); }

}  // namespace tovan
