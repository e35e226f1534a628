// The catch-up part of /slots and of `dispatcher status`.
#include "dispatcher/catch_up_status.h"

#include <gtest/gtest.h>

namespace tovan::dispatcher {
namespace {

// Follows catch-up state from a ledger into the listing's JSON, back out through the reader, and
// on to the two outputs, so a key renamed on one side only fails here.
TEST(CatchUpStatusTest, ListedReadBackAndShownAsALineAndAJsonKey) {
  Ledger empty;
  EXPECT_TRUE(catchUpListing(empty).is_null());  // nothing to show: the listing keeps its old shape

  Ledger ledger;
  ledger.catchUpPosition = Time::fromUnix(1800000000, 0, 0).utc();
  ledger.matrixNextBatch = "s9";
  // Default-made entries are enough because only their number is reported; owedDispatches stays
  // empty to show that a zero count is still printed.
  ledger.owedAcks.resize(2);
  ledger.held.resize(1);
  OrderedJson listing = OrderedJson::object();
  listing["queue_length"] = 0;
  listing["slots"] = OrderedJson::object();
  listing["catch_up"] = catchUpListing(ledger);
  auto status = readCatchUpStatus(toJson(listing));
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_TRUE(status->listed);
  EXPECT_EQ(status->position, ledger.catchUpPosition);
  EXPECT_TRUE(status->matrixPositionKept);
  EXPECT_EQ(status->dispatchesOwed, 0);
  EXPECT_EQ(status->acksOwed, 2);
  EXPECT_EQ(status->held, 1);

  // The clock is passed in, so the age is fixed: 1800000065 - 1800000000 = 65 seconds, shown as
  // 1m5s.
  EXPECT_EQ(formatCatchUpLine(*status, Time::fromUnix(1800000065, 0, 0)),
            "Catch-up: comments handled up to 2027-01-15T08:00:00Z (1m5s ago); Matrix position kept; owed: 0 "
            "dispatches, 2 acknowledgements; 1 requests waiting for their slots\n");
  EXPECT_EQ(withCatchUpJson("{\n  \"queue\": [],\n  \"slots\": []\n}\n", *status),
            "{\n  \"queue\": [],\n  \"slots\": [],\n  \"catch_up\": {\n    \"position\": \"2027-01-15T08:00:00Z\",\n"
            "    \"matrix_position_kept\": true,\n    \"dispatches_owed\": 0,\n    \"acks_owed\": 2,\n"
            "    \"held_for_slots\": 1\n  }\n}\n");

  // A listing without the key is no error: it reads as not listed, and the line is then empty
  // whatever the time.
  auto absent = readCatchUpStatus(R"({"queue_length":0,"slots":{}})");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->listed);
  EXPECT_EQ(formatCatchUpLine(*absent, Time::now()), "");
  // A key that is present but malformed, here a number as position, must fail rather than pass for
  // an absent one.
  EXPECT_FALSE(readCatchUpStatus(R"({"catch_up": {"position": 5}})"));
}

}  // namespace
}  // namespace tovan::dispatcher
