// The listener's filter flags and the keys it reads from notifications.
#include "agent/wakeup_filters.h"

#include <gtest/gtest.h>

namespace tovan::agent {
namespace {

using Set = std::set<std::string>;

// The result is a std::set, so "stop" given twice is kept once and the order typed is lost.
// Joining gives byte order, in which capitals come before small letters: "b,a,C" becomes "C,a,b".
TEST(WakeupFiltersTest, SplitTrimsAndDropsEmptyPieces) {
  EXPECT_EQ(splitFilter(""), Set{});
  EXPECT_EQ(splitFilter(","), Set{});
  EXPECT_EQ(splitFilter(" , ,\t"), Set{});
  EXPECT_EQ(splitFilter("dispatch"), Set{"dispatch"});
  EXPECT_EQ(splitFilter(" stop ,dispatch,, stop"), (Set{"dispatch", "stop"}));
  EXPECT_EQ(joinFilter(splitFilter("b,a,C")), "C,a,b");
  EXPECT_EQ(joinFilter({}), "");
}

TEST(WakeupFiltersTest, KeysAreTopLevelStringsOfOneObject) {
  auto k = readNotificationKeys(R"({"event":"action_run","workflow":"ci.yml","matrix_room_id":"!r:s"})");
  EXPECT_EQ(k.event, "action_run");
  EXPECT_EQ(k.workflow, "ci.yml");
  EXPECT_EQ(k.matrixRoomID, "!r:s");

  // Input that cannot be used gives empty keys instead of an error: text that is not JSON, an
  // array, values that are not strings, keys nested in another object, and a valid object followed
  // by more text.
  for (const char* body : {"", "not json", "[1]", R"({"event":1,"workflow":null})", R"({"inner":{"event":"x"}})",
                           R"({"event":"x"} trailing)"}) {
    auto none = readNotificationKeys(body);
    EXPECT_EQ(none.event, "") << body;
    EXPECT_EQ(none.workflow, "") << body;
  }
}

TEST(WakeupFiltersTest, WhichNotificationsPass) {
  struct Case {
    std::string event, workflow;
    Set events, workflows;
    bool passes;
  };
  // An empty set lets everything through, and with both sets filled both have to agree. The
  // filters treat a missing key differently: an empty event fails an event filter, while an empty
  // workflow passes a workflow filter, so notifications without a workflow are not lost.
  const std::vector<Case> cases = {
      {"anything", "", {}, {}, true},
      {"dispatch", "", {"dispatch"}, {}, true},
      {"action_run", "ci.yml", {"dispatch"}, {}, false},
      {"", "", {"dispatch"}, {}, false},
      {"action_run", "ci.yml", {}, {"ci.yml"}, true},
      {"action_run", "deploy.yml", {}, {"ci.yml"}, false},
      {"action_run", "", {}, {"ci.yml"}, true},
      {"action_run", "ci.yml", {"dispatch"}, {"ci.yml"}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(passesFilters({c.event, c.workflow, ""}, c.events, c.workflows), c.passes)
        << c.event << " " << c.workflow;
  }
}

}  // namespace
}  // namespace tovan::agent
