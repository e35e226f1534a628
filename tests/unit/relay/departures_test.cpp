// What a departed registration keeps: held at start, taken up by a
// registration of the same URL (as far as it watches the kept events),
// dropped when its grace runs out.
#include "relay/departures.h"

#include <gtest/gtest.h>

namespace tovan::relay {
namespace {

// Checks how the registration table and the outbox work together when a receiver leaves and comes
// back. The fixture holds one of each; a test departs a registration, puts its URL on hold, has
// events accepted for it, and reads the result from the outbox's depth. The outbox is not started
// in these tests and the times are passed in, so nothing is delivered and nothing waits.
OutboxEvent kept(std::string id, std::string body) {
  return OutboxEvent{std::move(id), 1000, "o/r", 0, std::move(body)};
}

class DeparturesTest : public ::testing::Test {
 protected:
  const std::string url = "http://b/wakeup";
  // A live registration lasts 1000 s and a departed one 60 s from its departure: departed at 1000,
  // its grace is over at 1060.
  RegistrationTable table{"", std::chrono::seconds(1000), std::chrono::seconds(60)};
  Outbox outbox{OutboxSettings{.workers = 1}, "", "fleet", [] { return int64_t{1000}; }};
};

TEST_F(DeparturesTest, KeptEventsAreMatchedByWhatTheyAreAbout) {
  const std::vector<std::pair<std::string, EventScope>> cases = {
      {R"({"event":"issue_comment","repo":"o/r","issue":5,"comment":"hi"})", {"o/r", 5, ""}},
      {R"({"event":"action_run","repo":"o/r","branch":"main","status":"success","workflow":"ci.yml"})",
       {"o/r", 0, "main"}},
      {"not json", {"o/r", 0, ""}},
  };
  for (const auto& [body, want] : cases) {
    const EventScope got = keptEventScope(kept("x", body));
    EXPECT_EQ(got.repo, want.repo) << body;
    EXPECT_EQ(got.issue, want.issue) << body;
    EXPECT_EQ(got.branch, want.branch) << body;
  }
}

TEST_F(DeparturesTest, ABranchListenerBackWithAnIssueGetsOnlyTheIssuesEvents) {
  table.add(AgentRegistration{"o/r", 0, "main", url}, 1000);
  ASSERT_EQ(table.depart(AgentRegistration{"o/r", 0, "main", url}, 1001), DepartOutcome::Departed);
  holdDepartedReceivers(table, outbox, 1002);
  ASSERT_TRUE(outbox.accept(kept("run", R"({"event":"action_run","repo":"o/r","branch":"main"})"), {url}));
  ASSERT_TRUE(outbox.accept(kept("c5", R"({"event":"issue_comment","repo":"o/r","issue":5})"), {url}));
  ASSERT_EQ(table.add(AgentRegistration{"o/r", 5, "", url}, 1010), AddOutcome::Returned);
  // The receiver is back for issue 5 only. The run has a branch but no issue, so it no longer
  // matches and is dropped; the comment on issue 5 stays queued.
  const auto released = takeUpDeparture(table, outbox, url, 1010);
  EXPECT_EQ(released.kept, 1u);
  EXPECT_EQ(released.dropped, 1u);
  EXPECT_EQ(outbox.depth(url).depth, 1u);
}

TEST_F(DeparturesTest, OnlyADepartedRegistrationPastItsGraceTakesItsKeptEventsAlong) {
  table.add(AgentRegistration{"o/r", 5, "", url}, 1000);
  table.add(AgentRegistration{"o/r", 0, "", "http://a/wakeup"}, 1000);
  ASSERT_EQ(table.depart(AgentRegistration{"o/r", 5, "", url}, 1000), DepartOutcome::Departed);
  outbox.hold(url);
  ASSERT_TRUE(outbox.accept(kept("c5", R"({"event":"issue_comment","repo":"o/r","issue":5})"), {url}));
  // The grace ends at 1000 + 60, so one second earlier the sweep must leave both the registration
  // and its event alone.
  EXPECT_EQ(expireRegistrations(table, outbox, 1059), 0u);
  EXPECT_EQ(outbox.depth(url).depth, 1u);
  EXPECT_EQ(expireRegistrations(table, outbox, 1060), 1u);
  EXPECT_EQ(outbox.depth(url).depth, 0u);
  EXPECT_EQ(table.list(1060).size(), 1u);  // the live one stays
}

}  // namespace
}  // namespace tovan::relay
