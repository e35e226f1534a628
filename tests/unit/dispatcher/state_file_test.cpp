// The state file's exact bytes and its reading.
#include "dispatcher/state_file.h"

#include <gtest/gtest.h>

namespace tovan::dispatcher {
namespace {

// Pins down the JSON form of the dispatcher's saved state in both directions. The tests fill a
// DispatcherState by hand, slots in a map keyed by name and queued work as shared pointers to
// const, then compare encodeState's output byte for byte or pass text to decodeState and check the
// fields. One test joins the two, so that what is written can be read back. Hand-written documents
// cover what the encoder does not produce: broken shapes, unknown keys and absent fields.
std::shared_ptr<const QueuedWork> queued(WakeupEvent evt, std::string intent) {
  return std::make_shared<const QueuedWork>(QueuedWork{std::move(evt), std::move(intent)});
}

TEST(StateFileTest, EncodesTheDocumentByteForByte) {
  DispatcherState state;
  // Inserted out of order: names must come out in byte order.
  state.slots["slot-2"] = PersistedSlot{"free", 0, "", Time(), 15};
  // The capital S (0x53) sorts before the small s (0x73), so this slot must come out first; an
  // order that ignores case would put it last.
  state.slots["Slot-9"] = PersistedSlot{"free", 0, "", Time(), 0};
  // 1700000000 is 22:13:20 UTC; with the offset of 3600 seconds it is written as 23:13:20 and
  // +01:00. The 123456000 nanoseconds lose their trailing zeros and become .123456.
  state.slots["slot-1"] =
      PersistedSlot{"busy", 42, "o/r", Time::fromUnix(1700000000, 123456000, 3600), 0};
  WakeupEvent evt;
  evt.event = "issue_comment";
  evt.repo = "o/r";
  evt.issue = 7;
  evt.user = "alice";
  evt.comment = "/claude fix <b> & co";
  state.queue.push_back(queued(evt, "fix <b> & co"));
  // Issue, user and comment stay at their empty values and vanish from the output, while the empty
  // repo is still written as "".
  WakeupEvent matrix;
  matrix.event = "matrix_message";
  matrix.matrixRoomID = "!r:x";
  matrix.matrixSource = true;
  state.queue.push_back(queued(matrix, "(no specific instructions)"));

  // The raw string ends right after the closing brace: the document has no final newline.
  const std::string expected = R"json({
  "slots": {
    "Slot-9": {
      "status": "free",
      "assigned_at": "0001-01-01T00:00:00Z"
    },
    "slot-1": {
      "status": "busy",
      "assigned_issue": 42,
      "assigned_repo": "o/r",
      "assigned_at": "2023-11-14T23:13:20.123456+01:00"
    },
    "slot-2": {
      "status": "free",
      "assigned_at": "0001-01-01T00:00:00Z",
      "opened_pr": 15
    }
  },
  "queue": [
    {
      "evt": {
        "event": "issue_comment",
        "repo": "o/r",
        "issue": 7,
        "user": "alice",
        "comment": "/claude fix \u003cb\u003e \u0026 co"
      },
      "intent": "fix \u003cb\u003e \u0026 co"
    },
    {
      "evt": {
        "event": "matrix_message",
        "repo": "",
        "matrix_room_id": "!r:x",
        "matrix_source": true
      },
      "intent": "(no specific instructions)"
    }
  ]
})json";
  EXPECT_EQ(encodeState(state), expected);
}

TEST(StateFileTest, EmptyQueueIsNull) {
  DispatcherState state;
  state.slots["a"] = PersistedSlot{"free", 0, "", Time(), 0};
  // An empty queue is written as null rather than [], and the key itself stays.
  EXPECT_EQ(encodeState(state), "{\n  \"slots\": {\n    \"a\": {\n      \"status\": \"free\",\n"
                                "      \"assigned_at\": \"0001-01-01T00:00:00Z\"\n    }\n  },\n"
                                "  \"queue\": null\n}");
}

TEST(StateFileTest, ReadsBackWhatItWrote) {
  DispatcherState state;
  // Five nanoseconds and a western offset show that neither the last digits nor the zone are lost
  // on the way.
  state.slots["slot-1"] = PersistedSlot{"busy", 42, "o/r", Time::fromUnix(1700000000, 5, -18000), 9};
  state.slots["slot-2"] = PersistedSlot{"free", 0, "", Time(), 0};
  WakeupEvent evt;
  evt.event = "issue_comment";
  evt.repo = "o/r";
  evt.issue = 3;
  // Both items carry the same event, so only the intent tells whether the queue order survived.
  state.queue.push_back(queued(evt, "one"));
  state.queue.push_back(queued(evt, "two"));

  auto read = decodeState(encodeState(state));
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_EQ(read->slots.size(), 2u);
  const PersistedSlot& busy = read->slots.at("slot-1");
  EXPECT_EQ(busy.status, "busy");
  EXPECT_EQ(busy.assignedIssue, 42);
  EXPECT_EQ(busy.assignedRepo, "o/r");
  EXPECT_EQ(busy.assignedAt, state.slots["slot-1"].assignedAt);
  EXPECT_EQ(busy.assignedAt.offsetSeconds(), -18000);
  EXPECT_EQ(busy.openedPR, 9);
  EXPECT_TRUE(read->slots.at("slot-2").assignedAt.isZero());
  ASSERT_EQ(read->queue.size(), 2u);
  EXPECT_EQ(read->queue[0]->intent, "one");
  EXPECT_EQ(read->queue[1]->intent, "two");
  EXPECT_EQ(read->queue[1]->evt, evt);
}

TEST(StateFileTest, RefusesDocumentsOfTheWrongShape) {
  // One bad value deep inside a slot or a queued event refuses the whole document; nothing is
  // skipped to save the rest.
  const char* bad[] = {
      "",                                                      // empty file
      "{\"slots\": {",                                         // cut short
      "[]",                                                    // not an object
      R"({"slots": []})",                                      // slots not a map
      R"({"slots": {"a": {"status": 1}}})",                    // wrong type
      R"({"slots": {"a": {"assigned_issue": "7"}}})",          // number as text
      R"({"slots": {"a": {"assigned_at": "yesterday"}}})",     // not a time
      R"({"queue": {}})",                                      // queue not a list
      R"({"queue": [{"evt": {"issue": "x"}}]})",               // unreadable event
  };
  for (const char* text : bad) {
    EXPECT_FALSE(decodeState(text)) << text;
  }
}

TEST(StateFileTest, IgnoresUnknownKeysAndNulls) {
  // Unknown keys sit both inside the slot and at the top level. The null queue is the form the
  // encoder itself writes for an empty one, so it has to be readable.
  auto read = decodeState(R"({"slots": {"a": {"status": "busy", "extra": [1]}}, "queue": null, "v": 2})");
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(read->slots.at("a").status, "busy");
  EXPECT_TRUE(read->queue.empty());
}

}  // namespace
}  // namespace tovan::dispatcher
