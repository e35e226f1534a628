// The identity challenge and its proof.
#include "identity/slot_proof.h"

#include <gtest/gtest.h>

#include "core/hmac.h"

namespace tovan {
namespace {

TEST(SlotProofTest, ChallengesAreFreshHex) {
  const std::string a = newChallenge();
  const std::string b = newChallenge();
  // 64 hex digits encode 32 bytes.
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(a, b);
}

TEST(SlotProofTest, AProofHoldsForItsSecretChallengeAndSlotOnly) {
  const std::string proof = slotProof("fleet", "c1", "tovan-slot-1");
  // The signed text joins a fixed prefix, the challenge and the slot with dots, so a change to any
  // of them or to the secret breaks the match.
  EXPECT_EQ(proof, "sha256=" + hmacSha256Hex("fleet", "tovan-slot-proof.c1.tovan-slot-1"));
  EXPECT_TRUE(proofMatches("fleet", "c1", "tovan-slot-1", proof));
  EXPECT_FALSE(proofMatches("other", "c1", "tovan-slot-1", proof));
  EXPECT_FALSE(proofMatches("fleet", "c2", "tovan-slot-1", proof));
  EXPECT_FALSE(proofMatches("fleet", "c1", "tovan-slot-2", proof));
  EXPECT_FALSE(proofMatches("fleet", "c1", "tovan-slot-1", ""));
  // An empty secret matches nothing, not even a proof made with that same empty secret.
  EXPECT_FALSE(proofMatches("", "c1", "tovan-slot-1", slotProof("", "c1", "tovan-slot-1")));
}

}  // namespace
}  // namespace tovan
