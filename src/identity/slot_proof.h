// A listener proving it holds the fleet secret: the dispatcher's identity
// check on "/healthz" carries a fresh random challenge, and a listener with
// the secret answers with an HMAC of the challenge and its slot name. Only
// a proven listener is sent the slot's tokens when the fleet has a secret,
// so a process that took the slot's port while the listener was down gets
// nothing. The message is prefixed so it can never be taken for a signed
// hop ("<timestamp>.<body>") or the other way round.
#pragma once

#include <string>
#include <string_view>

namespace tovan {

inline constexpr std::string_view kChallengeHeader = "X-Tovan-Challenge";
inline constexpr std::string_view kProofHeader = "X-Tovan-Proof";

// 32 random bytes as hex, from the system's secure source; empty when it fails.
std::string newChallenge();

// "sha256=<hex HMAC of "tovan-slot-proof.<challenge>.<slot>">".
std::string slotProof(std::string_view secret, std::string_view challenge, std::string_view slot);

// Whether `proof` answers `challenge` for `slot` (compared in constant time).
bool proofMatches(std::string_view secret, std::string_view challenge, std::string_view slot, std::string_view proof);

}  // namespace tovan
