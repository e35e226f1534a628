// Decoding of the server's issue, comment and pull-request answers: unknown
// keys ignored, missing or null keys left empty, wrong types refused.
#include <string>

#include <gtest/gtest.h>

#include "forgejo/issues_api.h"
#include "forgejo/pull_request.h"

namespace tovan::forgejo {
namespace {

// Feeds JSON answers to the decoders for issues, comments and pull requests and checks the flat
// records that come out. Nested values such as the user's login or a branch's ref end up as plain
// fields of the record. The decoders are lenient about what is absent or null and strict about
// type, and an error anywhere refuses the whole answer.
TEST(DecodeIssue, ReadsTheNamedFieldsAndKeepsTheOffset) {
  auto issue = decodeIssue(R"({"number":3,"title":"T","state":"closed","body":"B","extra":[1],
    "user":{"login":"al","id":1},"created_at":"2024-03-07T23:30:00-05:00","html_url":"u"})");
  ASSERT_TRUE(issue.ok()) << issue.error().message();
  EXPECT_EQ(issue->number, 3);
  EXPECT_EQ(issue->title, "T");
  EXPECT_EQ(issue->state, "closed");
  EXPECT_EQ(issue->body, "B");
  EXPECT_EQ(issue->userLogin, "al");
  EXPECT_EQ(issue->htmlURL, "u");
  EXPECT_EQ(issue->createdAt.offsetSeconds(), -5 * 3600);
  // 23:30 at -05:00 is already the 8th in UTC, so day 7 shows that the date is read in the offset
  // the server sent.
  EXPECT_EQ(issue->createdAt.civil().day, 7);
}

TEST(DecodeIssue, MissingAndNullLeaveFieldsEmpty) {
  // A bare null counts as a record with nothing in it, just like {}.
  for (std::string json : {"{}", "null", R"({"user":null,"created_at":null,"title":null})"}) {
    auto issue = decodeIssue(json);
    ASSERT_TRUE(issue.ok()) << json << ": " << issue.error().message();
    EXPECT_EQ(issue->number, 0);
    EXPECT_EQ(issue->userLogin, "");
    EXPECT_TRUE(issue->createdAt.isZero());
  }
}

TEST(DecodeIssue, WrongShapesFail) {
  // A fraction is refused rather than truncated, and so is text after the first complete value.
  for (std::string json : {"", "[]", "not json", R"({"number":"3"})", R"({"number":1.5})", R"({"user":"al"})",
                           R"({"user":{"login":5}})", R"({"created_at":"yesterday"})", R"({"created_at":5})",
                           R"({"number":1} trailing)"}) {
    EXPECT_FALSE(decodeIssue(json).ok()) << json;
  }
}

TEST(DecodeIssueComments, ListInOrderNullAsNoneOthersFail) {
  // The first id is 2^53 + 1, which a double cannot hold: read through one it would turn into
  // 9007199254740992. Ids therefore have to be read as integers throughout.
  auto comments = decodeIssueComments(R"([{"id":9007199254740993,"body":"a","user":{"login":"x"}},{"id":2}])");
  ASSERT_TRUE(comments.ok()) << comments.error().message();
  ASSERT_EQ(comments->size(), 2u);
  EXPECT_EQ((*comments)[0].id, 9007199254740993);
  EXPECT_EQ((*comments)[0].userLogin, "x");
  EXPECT_EQ((*comments)[1].id, 2);
  EXPECT_TRUE(decodeIssueComments("null")->empty());
  EXPECT_FALSE(decodeIssueComments("{}").ok());
  // One element of the wrong type fails the list; it is not dropped.
  EXPECT_FALSE(decodeIssueComments(R"([1])").ok());
}

TEST(DecodeCreatedCommentID, ReadsOnlyTheID) {
  EXPECT_EQ(decodeCreatedCommentID(R"({"id":42,"body":"x","user":{}})").value(), 42);
  // A missing id comes back as 0 and not as an error, so a caller can tell the two apart only by
  // the value.
  EXPECT_EQ(decodeCreatedCommentID("{}").value(), 0);
  EXPECT_FALSE(decodeCreatedCommentID(R"({"id":"42"})").ok());
  EXPECT_FALSE(decodeCreatedCommentID("created").ok());
}

TEST(DecodePullRequest, ReadsNestedRefsAndLogin) {
  // The extra sha and repo keys inside the branches are ignored like those at the top level.
  auto pr = decodePullRequest(R"({"number":7,"title":"T","state":"open","body":"B","html_url":"u",
    "user":{"login":"bot"},"head":{"ref":"feat","sha":"1"},"base":{"ref":"main","repo":{}}})");
  ASSERT_TRUE(pr.ok()) << pr.error().message();
  EXPECT_EQ(pr->number, 7);
  EXPECT_EQ(pr->userLogin, "bot");
  EXPECT_EQ(pr->headRef, "feat");
  EXPECT_EQ(pr->baseRef, "main");
  // A plain string where the branch object belongs is a wrong type, not a short form of the ref.
  EXPECT_FALSE(decodePullRequest(R"({"head":"feat"})").ok());
  EXPECT_TRUE(decodePullRequests("null")->empty());
  EXPECT_EQ(decodePullRequests(R"([{"number":1},{"number":2}])")->at(1).number, 2);
  EXPECT_FALSE(decodePullRequests(R"({"number":1})").ok());
}

}  // namespace
}  // namespace tovan::forgejo
