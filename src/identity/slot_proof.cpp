// The challenge and the proof of the dispatcher's identity check.
#include "identity/slot_proof.h"

#include <sys/random.h>

#include <cerrno>

#include "core/hmac.h"

namespace tovan {

// Makes a random challenge, builds the HMAC that answers it for one slot, and checks an answer by
// building that HMAC again. The challenge isn't stored, so the checker must keep the one it sent.
std::string newChallenge() {
  unsigned char bytes[32];
  size_t got = 0;
  while (got < sizeof bytes) {
    // getrandom may return fewer bytes than asked, so each pass requests only the remainder.
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {};
    }
    got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 0x0f];
  }
  return out;
}

std::string slotProof(std::string_view secret, std::string_view challenge, std::string_view slot) {
  std::string message = "tovan-slot-proof.";
  message.append(challenge);
  message += '.';
  message.append(slot);
  return "sha256=" + hmacSha256Hex(secret, message);
}

bool proofMatches(std::string_view secret, std::string_view challenge, std::string_view slot, std::string_view proof) {
  // newChallenge returns an empty string on failure, which must never count as proven.
  if (secret.empty() || challenge.empty()) return false;
  return constantTimeEqual(slotProof(secret, challenge, slot), proof);
}

}  // namespace tovan
