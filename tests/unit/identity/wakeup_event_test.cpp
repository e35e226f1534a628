// The wakeup-event record: written form with omissions, and reading with
// unknown keys ignored and wrong types rejected.
#include "identity/wakeup_event.h"

#include <string>

#include <gtest/gtest.h>

namespace tovan {
namespace {

// Whole strings are compared, so both key order and omissions are pinned. "event" and "repo" are
// written even when empty; the other fields drop out when they are empty, 0 or false.
TEST(WakeupEventTest, WritesFieldsInOrderLeavingOutEmptyOnes) {
  WakeupEvent comment{.event = "issue_comment", .repo = "owner/name", .issue = 0, .title = "T",
                      .user = "alice", .comment = "/claude fix <it> & more"};
  EXPECT_EQ(comment.toJson(),
            R"({"event":"issue_comment","repo":"owner/name","title":"T","user":"alice",)"
            R"("comment":"/claude fix \u003cit\u003e \u0026 more"})");

  // repo is not set here, yet "repo":"" is still expected, while the unset title leaves no trace.
  WakeupEvent matrix{.event = "matrix_message", .user = "@bob:example.org", .comment = "!claude help",
                     .matrixRoomID = "!room:example.org", .matrixSource = true};
  EXPECT_EQ(matrix.toJson(),
            R"({"event":"matrix_message","repo":"","user":"@bob:example.org","comment":"!claude help",)"
            R"("matrix_room_id":"!room:example.org","matrix_source":true})");

  // Positional values follow the struct's declaration order, in which the comment id comes last.
  // The written order differs: 4711 must appear right after "comment", ahead of "branch".
  WakeupEvent all{"action_run", "o/n", 7, "t", "u", "c", "main", "success", "!r", true, 4711};
  EXPECT_EQ(all.toJson(),
            R"({"event":"action_run","repo":"o/n","issue":7,"title":"t","user":"u","comment":"c",)"
            R"("comment_id":4711,"branch":"main","status":"success","matrix_room_id":"!r","matrix_source":true})");

  EXPECT_EQ(WakeupEvent{}.toJson(), R"({"event":"","repo":""})");

  // The value form keeps the same order for callers that embed it.
  auto value = all.toJsonValue();
  std::string keys;
  // Each key is appended with its comma, which is why the expected string ends in one.
  for (const auto& [k, v] : value.items()) keys += k + ",";
  EXPECT_EQ(keys, "event,repo,issue,title,user,comment,comment_id,branch,status,matrix_room_id,matrix_source,");
}

// Omitted fields have to come back as their defaults, or the comparison with the original record
// fails.
TEST(WakeupEventTest, RoundTrips) {
  WakeupEvent ev{"pull_request_closed", "owner/name", 42, "", "", "", "", "merged", "", false};
  auto back = WakeupEvent::parse(ev.toJson());
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, ev);

  WakeupEvent full{"matrix_message", "", 0, "Matrix message from @a:s", "@a:s", "x\ny", "", "", "!r:s", true};
  back = WakeupEvent::parse(full.toJson());
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, full);

  // The id is 2^53 + 1. Read through a double it would become 9007199254740992 and the records
  // would differ.
  WakeupEvent withId{"issue_comment", "o/n", 3, "T", "bob", "/claude go", "", "", "", false, 9007199254740993};
  back = WakeupEvent::parse(withId.toJson());  // an id beyond a double's exact integers
  ASSERT_TRUE(back.ok()) << back.error().message();
  EXPECT_EQ(*back, withId);
}

TEST(WakeupEventTest, ReadingIgnoresUnknownKeysAndNulls) {
  // A null counts as an absent key, so title and issue keep their defaults "" and 0 instead of
  // failing as wrong types.
  auto ev = WakeupEvent::parse(
      R"({"event":"action_run","repo":"o/n","branch":"main","status":"failure",
          "workflow":"ci.yml","extra":{"nested":[1,2]},"title":null,"issue":null})");
  ASSERT_TRUE(ev.ok()) << ev.error().message();
  EXPECT_EQ(ev->event, "action_run");
  EXPECT_EQ(ev->repo, "o/n");
  EXPECT_EQ(ev->branch, "main");
  EXPECT_EQ(ev->status, "failure");
  EXPECT_EQ(ev->title, "");
  EXPECT_EQ(ev->issue, 0);

  // Written back: "issue" 0 left out.
  auto comment = WakeupEvent::parse(R"({"event":"issue_comment","repo":"o/n","issue":0})");
  ASSERT_TRUE(comment.ok());
  EXPECT_EQ(comment->toJson(), R"({"event":"issue_comment","repo":"o/n"})");
}

TEST(WakeupEventTest, WrongTypesMakeTheWholeRecordUnreadable) {
  // One bad field spoils the record even beside good ones, and nothing is converted: "42" is no
  // issue number, 4.5 is not rounded, 1 is not true. The later entries cover roots that are no
  // object, text after the object, a cut-off object and empty input.
  const char* bad[] = {
      R"({"event":"issue_comment","repo":"o/n","issue":"42"})",
      R"({"event":"issue_comment","issue":4.5})",
      R"({"event":7})",
      R"({"event":"x","matrix_source":"true"})",
      R"({"event":"x","matrix_source":1})",
      R"({"event":"x","comment":["a"]})",
      R"({"event":"x","user":{}})",
      R"([{"event":"x"}])",
      R"("issue_comment")",
      R"(42)",
      R"({"event":"x"} trailing)",
      R"({"event":)",
      "",
  };
  for (const char* text : bad) {
    auto ev = WakeupEvent::parse(text);
    EXPECT_FALSE(ev.ok()) << text;
  }
  auto issue = WakeupEvent::parse(R"({"event":"issue_comment","repo":"o/n","issue":"42"})");
  ASSERT_FALSE(issue.ok());
  // Only the name of the offending key is required in the message; its wording stays free.
  EXPECT_NE(issue.error().message().find("issue"), std::string::npos) << issue.error().message();
}

TEST(WakeupEventTest, FromJsonValue) {
  // The unknown key "other" must be ignored on this path as it is in parse().
  Json value = Json::parse(R"({"event":"dispatch","repo":"o/n","issue":3,"other":true})");
  auto ev = WakeupEvent::fromJsonValue(value);
  ASSERT_TRUE(ev.ok()) << ev.error().message();
  EXPECT_EQ(ev->event, "dispatch");
  EXPECT_EQ(ev->issue, 3);

  // null reads as an empty record; any other non-object is unreadable.
  auto fromNull = WakeupEvent::fromJsonValue(Json());
  ASSERT_TRUE(fromNull.ok());
  EXPECT_EQ(*fromNull, WakeupEvent{});
  // Even an empty array is refused, so being empty is not what makes null acceptable.
  EXPECT_FALSE(WakeupEvent::fromJsonValue(Json::array()).ok());
  EXPECT_FALSE(WakeupEvent::fromJsonValue(Json(true)).ok());
}

}  // namespace
}  // namespace tovan
