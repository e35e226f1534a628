// Reading the dispatcher's /slots and /queue answers and laying them out for
// `dispatcher status`.
#include <gtest/gtest.h>

#include "dispatcher/fleet_status.h"

namespace tovan::dispatcher {
namespace {

// 2026-01-02T03:04:05Z and points after it.
Time at(int64_t secondsAfter) { return Time::fromUnix(1767323045 + secondsAfter, 0, 0); }

// As the dispatcher writes them.
constexpr const char* kSlots =
    R"({"queue_length":2,"slots":{)"
    R"("tovan-slot-1":{"Config":{"Name":"tovan-slot-1","URL":"http://10.0.0.5:19999"},"status":"busy",)"
    R"("assigned_issue":42,"assigned_repo":"demo/tovan","assigned_at":"2026-01-02T03:04:05.5Z","opened_pr":57},)"
    R"("tovan-slot-2":{"Config":{"Name":"tovan-slot-2","URL":"http://10.0.0.5:20000"},"status":"free",)"
    R"("assigned_at":"0001-01-01T00:00:00Z","opened_pr":12},)"
    R"("tovan-slot-3":{"Config":{"Name":"tovan-slot-3","URL":"http://10.0.0.5:20001"},"status":"free",)"
    R"("assigned_at":"0001-01-01T00:00:00Z"}}})";
constexpr const char* kQueue =
    R"([{"evt":{"event":"issue_comment","repo":"demo/tovan","issue":44,"title":"Issue 44","user":"alice",)"
    R"("comment":"/claude bump the version"},"intent":"bump the version"},)"
    R"({"evt":{"event":"matrix_message","repo":"","title":"Matrix message from @bob:hs","user":"@bob:hs",)"
    R"("comment":"make the flaky test pass","matrix_room_id":"!r:hs","matrix_source":true},)"
    R"("intent":"make the flaky test pass \u00e9\u00e9\u00e9 and then write the release notes"}])";

// Both listings pass through the real readers, so the layout tests below also depend on reading.
// On failure the test is marked failed and an empty list is used in place of the missing value.
// Health is left at its default, as from a dispatcher that lists none.
FleetStatus fleet() {
  auto slots = readSlotListing(kSlots);
  auto queue = readQueueListing(kQueue);
  EXPECT_TRUE(slots.ok()) << slots.error().message();
  EXPECT_TRUE(queue.ok()) << queue.error().message();
  return {slots.ok() ? *slots : std::vector<SlotStatus>{}, queue.ok() ? *queue : std::vector<QueuedStatus>{}};
}

TEST(FleetStatusTest, ReadsTheListingsAsTheDispatcherWritesThem) {
  auto f = fleet();
  // The size is asserted, not just expected, because the lines below index into the vector and
  // would read past its end if slots were missing.
  ASSERT_EQ(f.slots.size(), 3u);
  EXPECT_EQ(f.slots[0].name, "tovan-slot-1");
  EXPECT_EQ(f.slots[0].url, "http://10.0.0.5:19999");
  EXPECT_EQ(f.slots[0].status, "busy");
  EXPECT_EQ(f.slots[0].repo, "demo/tovan");
  EXPECT_EQ(f.slots[0].issue, 42);
  // The half second must survive reading; the busy time in the table is computed from it.
  EXPECT_EQ(f.slots[0].assignedAt.rfc3339Nano(), "2026-01-02T03:04:05.5Z");
  EXPECT_EQ(f.slots[0].openedPR, 57);
  // The year-one time in a free slot's entry means "not set" and has to read as a zero time,
  // otherwise the slot would seem assigned for two thousand years.
  EXPECT_TRUE(f.slots[1].assignedAt.isZero());
  // A free slot can still own an open pull request, so this number does not depend on the status.
  EXPECT_EQ(f.slots[1].openedPR, 12);
  ASSERT_EQ(f.queue.size(), 2u);
  EXPECT_EQ(f.queue[0].repo, "demo/tovan");
  EXPECT_EQ(f.queue[0].issue, 44);
  EXPECT_EQ(f.queue[0].user, "alice");
  EXPECT_EQ(f.queue[0].intent, "bump the version");
  EXPECT_EQ(f.queue[1].event, "matrix_message");
  EXPECT_TRUE(f.queue[1].repo.empty());
}

// A body that is not the listing must be an error, not an empty fleet or queue, which would look
// like an idle dispatcher. The rows go from foreign text through a wrong outer type to single bad
// fields. A missing "slots" key or a slot without a status is refused too, as is a number given as
// a string.
TEST(FleetStatusTest, RefusesAnswersThatAreNotTheListings) {
  struct Case {
    const char* body;
    bool slots;  // read as /slots, else as /queue
  };
  for (const Case& c : std::vector<Case>{
           {"<html>502 Bad Gateway</html>", true},
           {"", true},
           {"[]", true},
           {R"({"queue_length":0})", true},
           {R"({"slots":[]})", true},
           {R"({"slots":{"s":{"status":"busy","assigned_issue":"42"}}})", true},
           {R"({"slots":{"s":{"status":"busy","assigned_at":"yesterday"}}})", true},
           {R"({"slots":{"s":{"assigned_at":"0001-01-01T00:00:00Z"}}})", true},
           {R"({"slots":{"s":7}})", true},
           {"not json", false},
           {R"({"queue":[]})", false},
           {"null", false},
           {R"([{"evt":{"event":"issue_comment","issue":"44"},"intent":"x"}])", false},
           {R"([{"evt":{},"intent":5}])", false},
           {"[3]", false},
       }) {
    // The flag picks the reader, since the same body can suit one and not the other: "[]" is
    // refused as slots, while a queue is an array by nature.
    bool refused = c.slots ? !readSlotListing(c.body).ok() : !readQueueListing(c.body).ok();
    EXPECT_TRUE(refused) << c.body;
  }
}

TEST(FleetStatusTest, TableShowsWorkBusyTimeOwnedPullRequestsAndTheQueue) {
  // 1h2m3.7s after the assignment at 03:04:05.5.
  EXPECT_EQ(formatFleetTable(fleet(), at(3724), 0),
            "SLOT          STATUS  WORK           BUSY FOR  PR\n"
            "tovan-slot-1  busy    demo/tovan#42  1h2m3s    #57\n"
            "tovan-slot-2  free    -              -         #12\n"
            "tovan-slot-3  free    -              -         -\n"
            "\n"
            "#  WORK           USER     INTENT\n"
            "1  demo/tovan#44  alice    bump the version\n"
            "2  (matrix)       @bob:hs  make the flaky test pass \u00e9\u00e9\u00e9 and then write the release notes\n");
}

// A dispatcher with --max-busy lists when each busy slot's work will be
// stopped; the table then shows how soon, and the JSON when.
TEST(FleetStatusTest, StopTimesOfMaxBusyAreShownWhenListed) {
  // Only the busy slot has a "stop_at". The key is optional, so the second slot must read without
  // it.
  auto slots = readSlotListing(
      R"({"queue_length":0,"slots":{)"
      R"("s1":{"Config":{"Name":"s1","URL":"u1"},"status":"busy","assigned_issue":42,"assigned_repo":"o/r",)"
      R"("assigned_at":"2026-01-02T03:04:05Z","stop_at":"2026-01-02T11:04:05Z"},)"
      R"("s2":{"Config":{"Name":"s2","URL":"u2"},"status":"free","assigned_at":"0001-01-01T00:00:00Z"}}})");
  ASSERT_TRUE(slots.ok()) << slots.error().message();
  FleetStatus f{*slots, {}};
  EXPECT_EQ((*slots)[0].stopAt.rfc3339(), "2026-01-02T11:04:05Z");
  // One slot with a stop time is enough to add the STOP IN column, and slots without one get a
  // dash. The stop is 8 hours after the assignment; one hour has passed at at(3600), which leaves
  // 7h0m0s.
  EXPECT_EQ(formatFleetTable(f, at(3600), 0),
            "SLOT  STATUS  WORK    BUSY FOR  STOP IN  PR\n"
            "s1    busy    o/r#42  1h0m0s    7h0m0s   -\n"
            "s2    free    -       -         -        -\n"
            "\n"
            "Queue: empty\n");
  const std::string json = formatFleetJson(f);
  // The raw string runs over a line break on purpose: it checks the indentation and that "stop_at"
  // comes straight after "url", which ties each stop time to its own slot.
  EXPECT_NE(json.find(R"("url": "u1",
      "stop_at": "2026-01-02T11:04:05Z")"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("url": "u2",
      "stop_at": null)"), std::string::npos) << json;
  // One unreadable stop time refuses the whole listing instead of being shown as no stop time.
  EXPECT_FALSE(readSlotListing(R"({"slots":{"s":{"status":"busy","stop_at":"soon"}}})").ok());
}

// Width 60 leaves 60 - 27 = 33 characters for the intent. Counting bytes instead of characters
// would cut the second intent three places too early, or even in the middle of a letter.
TEST(FleetStatusTest, IntentsAreCutToTheWidthInCharacters) {
  // The queue's columns before the intent take 3 + 15 + 9 = 27 characters.
  std::string table = formatFleetTable(fleet(), at(0), 60);
  // An intent of 16 characters fits into the 33 and must come out without dots.
  EXPECT_NE(table.find("1  demo/tovan#44  alice    bump the version\n"), std::string::npos) << table;
  // 33 characters: 30 of the intent (the three accented letters are two bytes each) and "...".
  EXPECT_NE(table.find("2  (matrix)       @bob:hs  make the flaky test pass \u00e9\u00e9\u00e9 a...\n"), std::string::npos)
      << table;
  // However narrow the terminal, an intent keeps ten characters.
  EXPECT_NE(formatFleetTable(fleet(), at(0), 20).find("@bob:hs  make th...\n"), std::string::npos);
}

// Names, users and intents come from outside and could otherwise move the cursor, clear the screen
// or break a row in two. Each control character turns into one space, so the columns still line
// up.
TEST(FleetStatusTest, ControlCharactersNeverReachTheTerminal) {
  FleetStatus f;
  f.slots.push_back({.name = "s\x1b[2J", .status = "free"});
  // The bytes c2 9b are U+009B, a control character that terminals may take as the start of an
  // escape sequence. The literal is split before "31m" because the hex escape would otherwise
  // swallow the digits.
  f.queue.push_back({.repo = "o/r", .issue = 1, .user = "eve\r", .intent = "line one\nline two\x07 \xc2\x9b" "31m"});
  std::string table = formatFleetTable(f, at(0), 0);
  // The three spaces before "31m" are the replaced bell, the real space and U+009B. The last one
  // gives one space, not two, though it is two bytes long.
  EXPECT_EQ(table,
            "SLOT   STATUS  WORK  BUSY FOR  PR\n"
            "s [2J  free    -     -         -\n"
            "\n"
            "#  WORK   USER  INTENT\n"
            "1  o/r#1  eve   line one line two   31m\n");
}

TEST(FleetStatusTest, EmptyFleetAndEmptyQueueAreSaidInWords) {
  FleetStatus f;
  EXPECT_EQ(formatFleetTable(f, at(0), 80), "Slots: none\n\nQueue: empty\n");
  // Scripts can rely on the keys being there: empty lists stay as [] and missing health as null,
  // rather than being left out.
  EXPECT_EQ(formatFleetJson(f),
            "{\n  \"queue\": [],\n  \"slots\": [],\n  \"relay\": null,\n  \"own_logins\": null\n}\n");
}

// The whole text is compared, so adding, renaming or moving a key fails here and has to be a
// deliberate change. Times that are not set become null, while a missing issue or pull request is
// 0 and a missing repo is "". Positions count from 1, and accented letters are written as they
// are, not escaped.
TEST(FleetStatusTest, JsonHasEveryKeyInAFixedOrder) {
  EXPECT_EQ(formatFleetJson(fleet()), R"({
  "queue": [
    {
      "position": 1,
      "repo": "demo/tovan",
      "issue": 44,
      "user": "alice",
      "intent": "bump the version",
      "event": "issue_comment"
    },
    {
      "position": 2,
      "repo": "",
      "issue": 0,
      "user": "@bob:hs",
      "intent": "make the flaky test pass ééé and then write the release notes",
      "event": "matrix_message"
    }
  ],
  "slots": [
    {
      "name": "tovan-slot-1",
      "status": "busy",
      "repo": "demo/tovan",
      "issue": 42,
      "assigned_at": "2026-01-02T03:04:05.5Z",
      "opened_pr": 57,
      "url": "http://10.0.0.5:19999",
      "stop_at": null,
      "health": null
    },
    {
      "name": "tovan-slot-2",
      "status": "free",
      "repo": "",
      "issue": 0,
      "assigned_at": null,
      "opened_pr": 12,
      "url": "http://10.0.0.5:20000",
      "stop_at": null,
      "health": null
    },
    {
      "name": "tovan-slot-3",
      "status": "free",
      "repo": "",
      "issue": 0,
      "assigned_at": null,
      "opened_pr": 0,
      "url": "http://10.0.0.5:20001",
      "stop_at": null,
      "health": null
    }
  ],
  "relay": null,
  "own_logins": null
}
)");
}

}  // namespace
}  // namespace tovan::dispatcher
