// Redelivered ids within the hour are recognised.
#include "relay/recent_deliveries.h"

#include <gtest/gtest.h>

namespace tovan::relay {
namespace {

TEST(RecentDeliveriesTest, AnIdCountsOnceWithinTheHour) {
  RecentDeliveries recent;
  EXPECT_TRUE(recent.firstSighting("a", 1000));
  EXPECT_FALSE(recent.firstSighting("a", 1001));
  EXPECT_TRUE(recent.firstSighting("b", 1001));
  EXPECT_FALSE(recent.firstSighting("a", 1000 + 3599));
  EXPECT_TRUE(recent.firstSighting("a", 1000 + 3600));  // an hour later it is new again
}

TEST(RecentDeliveriesTest, EmptyIdsAreNeverDeduplicated) {
  RecentDeliveries recent;
  EXPECT_TRUE(recent.firstSighting("", 1));
  EXPECT_TRUE(recent.firstSighting("", 1));
}

TEST(RecentDeliveriesTest, TheMemoryIsBounded) {
  RecentDeliveries recent;
  for (size_t i = 0; i <= kMaxRemembered; ++i) recent.firstSighting(std::to_string(i), 5);
  EXPECT_TRUE(recent.firstSighting("0", 5));  // the oldest was forgotten
  EXPECT_FALSE(recent.firstSighting(std::to_string(kMaxRemembered), 5));
}

}  // namespace
}  // namespace tovan::relay
