// The health the dispatcher records (HealthBoard), listed on /health, read
// back by `dispatcher status` and shown beside each slot.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/json.h"
#include "dispatcher/fleet_health.h"
#include "dispatcher/fleet_status.h"
#include "dispatcher/health_board.h"

namespace tovan::dispatcher {
namespace {

// 2026-01-02T03:04:05Z and points after it.
Time healthAt(int64_t secondsAfter) { return Time::fromUnix(1767323045 + secondsAfter, 0, 0); }

// "hh:mm:ss" of a point as the status shows it, in the host's zone.
std::string clockOf(int64_t secondsAfter) {
  const Time::Civil c = healthAt(secondsAfter).local().civil();
  return fmt::format("{:02}:{:02}:{:02}", c.hour, c.minute, c.second);
}

// The detail text is set only for Unreachable, the one outcome whose logged message quotes it
// below. The status matters for BadStatus, the reported name for Misnamed; the rest can keep their
// defaults.
SlotIdentity checkedAs(SlotIdentityOutcome outcome, std::string reported = "", int status = 0) {
  SlotIdentity id;
  id.outcome = outcome;
  id.reportedName = std::move(reported);
  id.status = status;
  id.detail = outcome == SlotIdentityOutcome::Unreachable ? "connection refused" : "";
  return id;
}

// Sends the board through its own listing and the status command's reader, so a key renamed on one
// side only fails these tests. A listing that can't be read is recorded as a failure and replaced
// by an empty FleetHealth, because dereferencing the failed result would not be valid.
FleetHealth healthReadBack(const HealthBoard& board, const std::vector<std::string>& slots) {
  auto health = readHealthListing(board.listing(slots));
  EXPECT_TRUE(health.ok()) << health.error().message();
  return health.ok() ? *health : FleetHealth{};
}

// Each row follows one identity check result to three places: the log message, the STATUS cell and
// the JSON. A problem replaces the word "free" in the cell. A busy slot that can't be reached
// keeps its "busy" in front, since the work there still counts.
TEST(FleetHealthTest, EachOutcomeOfTheIdentityCheckShowsWhatFailed) {
  struct Case {
    SlotIdentity id;
    std::string status;
    std::string cell;
    std::string state;
    std::string logged;
  } cases[] = {
      {checkedAs(SlotIdentityOutcome::Proven), "free", "free", "ok", ""},
      {checkedAs(SlotIdentityOutcome::Proven), "busy", "busy", "ok", ""},
      {checkedAs(SlotIdentityOutcome::Unreachable), "free", "unreachable since " + clockOf(0), "unreachable",
       "healthz unreachable: connection refused"},
      {checkedAs(SlotIdentityOutcome::Unreachable), "busy", "busy, unreachable since " + clockOf(0), "unreachable",
       "healthz unreachable: connection refused"},
      {checkedAs(SlotIdentityOutcome::Misnamed, "tovan-slot-2"), "free", "misnamed: calls itself tovan-slot-2",
       "misnamed", "identity mismatch: expected \"slot-1\", got \"tovan-slot-2\""},
      {checkedAs(SlotIdentityOutcome::NoProof), "free", "unproven: listener has no fleet secret", "no_proof",
       "identity not proven: the listener answered without a proof of the fleet secret (it has none)"},
      {checkedAs(SlotIdentityOutcome::WrongSecret), "free", "unproven: listener has another fleet secret",
       "wrong_secret", "identity not proven: the listener's proof was made with another fleet secret"},
      {checkedAs(SlotIdentityOutcome::BadStatus, "", 503), "free", "unhealthy: healthz returned 503", "bad_status",
       "healthz returned 503"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cell);
    // A proven slot has nothing to report, so its message must be empty. In the Misnamed row the
    // expected name comes from the argument here, the other one from the reported name.
    EXPECT_EQ(c.id.error("slot-1").message(), c.logged);
    HealthBoard board;
    board.recordSlot("slot-1", c.id, healthAt(0));
    board.recordSlot("slot-1", c.id, healthAt(30));  // the same answer again: "since" stays
    FleetHealth health = healthReadBack(board, {"slot-1"});
    // The time passed in, 60 seconds on, must not leak into the cell: an unreachable slot shows
    // the point of the first failed check, not the present or the last check.
    EXPECT_EQ(slotStatusCell(c.status, "slot-1", health, healthAt(60)), c.cell);
    auto json = slotHealthJson("slot-1", health);
    EXPECT_EQ(json["state"], c.state);
    EXPECT_EQ(json["since"], healthAt(0).rfc3339());
    // The two records are 30 seconds apart with the same outcome, so "since" stays at 0 while
    // "checked_at" moves to 30. Were the second record to restart "since", a long outage would
    // look as if it had just begun.
    EXPECT_EQ(json["checked_at"], healthAt(30).rfc3339());
  }
}

// Two kinds of missing health must leave the status word as it is: a slot the board has no record
// of, and an answer that carries no health at all. The JSON tells them apart from a healthy slot
// with "unchecked" and null.
TEST(FleetHealthTest, AnUncheckedSlotAndADispatcherWithoutHealthShowThePlainStatus) {
  HealthBoard board;
  FleetHealth health = healthReadBack(board, {"slot-1"});
  EXPECT_EQ(slotStatusCell("free", "slot-1", health, healthAt(0)), "free");
  EXPECT_EQ(slotHealthJson("slot-1", health)["state"], "unchecked");
  EXPECT_TRUE(slotHealthJson("slot-1", health)["since"].is_null());
  // A default FleetHealth stands for an answer without health. It adds no lines below the table,
  // not even an empty one, and the relay becomes null in the JSON.
  FleetHealth none;
  EXPECT_EQ(slotStatusCell("busy", "slot-1", none, healthAt(0)), "busy");
  EXPECT_EQ(formatHealthLines(none, healthAt(0)), "");
  EXPECT_TRUE(relayHealthJson(none).is_null());
}

TEST(FleetHealthTest, TheRelayRegistrationAndTheOwnLoginsAreListed) {
  HealthBoard board;
  std::vector<std::string> unknown = {"slot tovan-slot-2"};
  // The lambda holds a reference to the vector, and the board asks it again for a later listing.
  // That is why clearing the vector further down changes the output without a second call of
  // setOwnLogins.
  board.setOwnLogins([&] { return HealthBoard::OwnLoginsView{{"tovan-bot"}, unknown}; });
  board.relayRegistered("http://relay:8080", healthAt(0), std::chrono::hours(12));
  EXPECT_EQ(formatHealthLines(healthReadBack(board, {}), healthAt(10)),
            "Relay: registered with http://relay:8080 at 03:04:05, renews at 15:04:05\n"
            "Own logins: not yet known for slot tovan-slot-2; comment commands are refused until they are\n");

  unknown.clear();
  // This failure comes an hour after the registration. The next try is counted from the failure,
  // not from the registration: 04:04:05 plus 12 hours gives 16:04:05.
  board.relayFailed("http://relay:8080", "relay returned HTTP 503: busy", healthAt(3600), std::chrono::hours(12));
  FleetHealth health = healthReadBack(board, {});
  EXPECT_EQ(formatHealthLines(health, healthAt(3600)),
            "Relay: renewal with http://relay:8080 failed at 04:04:05 (relay returned HTTP 503: busy); next try at "
            "16:04:05\n"
            "Own logins: known (tovan-bot)\n");
  // A failed renewal does not undo the registration: "registered" stays true with its first time,
  // and the error stands beside it. The new "renews_at" is 1 + 12 = 13 hours after the start. Each
  // raw string ends with the opening quote of the value that is appended next.
  EXPECT_EQ(toJson(relayHealthJson(health)),
            R"({"url":"http://relay:8080","registered":true,"registered_at":")" + healthAt(0).local().rfc3339() +
                R"(","renews_at":")" + healthAt(13 * 3600).local().rfc3339() +
                R"(","last_error":"relay returned HTTP 503: busy"})");
  EXPECT_EQ(toJson(ownLoginsJson(health)), R"({"known":true,"logins":["tovan-bot"],"unknown":[]})");
}

TEST(FleetHealthTest, TheTableShowsHealthInTheStatusColumnAndTheRelayBelow) {
  HealthBoard board;
  board.recordSlot("tovan-slot-1", checkedAs(SlotIdentityOutcome::Proven), healthAt(0));
  board.recordSlot("tovan-slot-2", checkedAs(SlotIdentityOutcome::Misnamed, "tovan-slot-9"), healthAt(0));
  board.setOwnLogins([] { return HealthBoard::OwnLoginsView{{"tovan-bot"}, {}}; });
  board.relayRegistered("http://relay:8080", healthAt(0), std::chrono::hours(12));
  FleetStatus fleet;
  fleet.slots = {{.name = "tovan-slot-1", .status = "free"}, {.name = "tovan-slot-2", .status = "free"}};
  fleet.health = healthReadBack(board, {"tovan-slot-1", "tovan-slot-2"});
  // The STATUS column grows to its longest cell, here the 35 characters of the misnamed slot, and
  // two spaces follow. The health lines sit right under the slots, ahead of the blank line that
  // separates the queue.
  EXPECT_EQ(formatFleetTable(fleet, healthAt(5), 0),
            "SLOT          STATUS                               WORK  BUSY FOR  PR\n"
            "tovan-slot-1  free                                 -     -         -\n"
            "tovan-slot-2  misnamed: calls itself tovan-slot-9  -     -         -\n"
            "Relay: registered with http://relay:8080 at 03:04:05, renews at 15:04:05\n"
            "Own logins: known (tovan-bot)\n"
            "\n"
            "Queue: empty\n");
}

}  // namespace
}  // namespace tovan::dispatcher
