// How often the relay's clients renew their registration, and how long the
// relay keeps one that is not renewed. Renewals come every few minutes, so a
// relay that lost its registrations file hears from every listener and the
// dispatcher again within one period; a registration is forgotten after
// several renewals in a row were missed.
#pragma once

#include <chrono>

namespace tovan {

inline constexpr std::chrono::minutes kRelayRenewalPeriod{3};
inline constexpr std::chrono::minutes kRelayRegistrationLifetime{15};

// The renewal period of `agent wakeup` and `dispatcher run`
// (TOVAN_TEST_RELAY_REFRESH replaces it in tests).
std::chrono::milliseconds relayRenewalPeriod();

}  // namespace tovan
