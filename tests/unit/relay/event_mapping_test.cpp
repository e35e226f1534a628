// What each Forgejo delivery becomes, from the samples byte for byte.
#include "relay/event_mapping.h"

#include <gtest/gtest.h>

#include "core/json.h"
#include "identity/hop_signature.h"
#include "support/webhook_samples.h"

namespace tovan::relay {
namespace {

using testing::webhookSample;

// Feeds stored webhook samples and small hand-made bodies through mapDelivery and checks the kind,
// scope, body and delivery id that come out. The event header and the action inside the body
// together decide whether a delivery is relayed, ignored, a test or invalid. A comment found by
// listing goes through mapListedComment instead and has to give the same body and id as its
// webhook, so both routes lead to one event.
struct Case {
  std::string sample;
  std::string eventHeader;
  std::string expected;  // the body POSTed to listeners
};

TEST(EventMappingTest, EachSampleBecomesItsWakeupEvent) {
  const std::vector<Case> cases = {
      {"issue_comment_created_issue.json", "issue_comment",
       R"({"event":"issue_comment","repo":"alice/widgets","issue":12,"title":"Crash when the config file is empty",)"
       R"("user":"bob","comment":"I can reproduce this on 1.4.2 \u0026 main.\r\n\r\nThe panic comes from `parse()` when `len(data) == 0`.","comment_id":145})"},
      {"issue_comment_created_pull.json", "issue_comment",
       R"({"event":"issue_comment","repo":"alice/widgets","issue":13,"title":"Handle empty config files",)"
       R"("user":"alice","comment":"Looks good. Could you also add a test for `len(data) \u003e 0 \u0026\u0026 data[0] == '#'`?","comment_id":151})"},
      {"pull_request_closed.json", "pull_request",
       R"({"event":"pull_request_closed","repo":"alice/widgets","issue":14,"status":"closed"})"},
      {"pull_request_merged.json", "pull_request",
       R"({"event":"pull_request_closed","repo":"alice/widgets","issue":13,"status":"merged"})"},
      {"action_run_failure.json", "action_run_failure",
       R"({"event":"action_run","repo":"alice/widgets","branch":"main","status":"failure","workflow":"ci.yml"})"},
      {"action_run_success.json", "action_run_success",
       R"({"event":"action_run","repo":"alice/widgets","branch":"main","status":"success","workflow":"ci.yml"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sample);
    MappedDelivery mapped = mapDelivery(c.eventHeader, webhookSample(c.sample));
    // A failed ASSERT leaves the whole test, so the body of a delivery that was not relayed is
    // never compared; the reason is printed instead.
    ASSERT_EQ(mapped.kind, DeliveryKind::Relayed) << mapped.reason;
    EXPECT_EQ(mapped.body(), c.expected);
  }
}

TEST(EventMappingTest, ScopeNamesIssueForCommentsAndBranchForRuns) {
  auto comment = mapDelivery("issue_comment", webhookSample("issue_comment_created_issue.json"));
  // The half of a scope that an event lacks is left neutral: no branch for a comment, issue 0 for
  // a run.
  EXPECT_EQ(comment.scope().issue, 12);
  EXPECT_EQ(comment.scope().branch, "");
  auto run = mapDelivery("action_run_success", webhookSample("action_run_success.json"));
  EXPECT_EQ(run.scope().issue, 0);
  EXPECT_EQ(run.scope().branch, "main");
}

// Swaps the action in a sample's text and leaves the rest untouched. The needle has one space
// after the colon, so it fits only samples laid out that way. If it is not found, the EXPECT
// records the failure and replace() then throws std::out_of_range, so an unchanged sample cannot
// pass for an edited one.
std::string withAction(std::string body, const std::string& from, const std::string& to) {
  const std::string needle = "\"action\": \"" + from + "\"";
  const auto at = body.find(needle);
  EXPECT_NE(at, std::string::npos);
  body.replace(at, needle.size(), "\"action\": \"" + to + "\"");
  return body;
}

TEST(EventMappingTest, OnlyNewCommentsAndClosedPullRequestsAreRelayed) {
  const std::string issueComment = webhookSample("issue_comment_created_issue.json");
  const std::string pullComment = webhookSample("issue_comment_created_pull.json");
  const std::string closed = webhookSample("pull_request_closed.json");
  struct Ignored {
    std::string what, header, body;
  };
  // The cases made from samples start from a delivery that would be relayed and change only its
  // action or its header, so that one change decides the result. The last two show that an
  // unhandled header is ignored even when the body has nothing in it, not reported as invalid.
  const std::vector<Ignored> cases = {
      {"edited comment", "issue_comment", withAction(issueComment, "created", "edited")},
      {"deleted comment", "issue_comment", withAction(issueComment, "created", "deleted")},
      {"edited comment on a pull request", "issue_comment", withAction(pullComment, "created", "edited")},
      {"reopened pull request", "pull_request", withAction(closed, "closed", "reopened")},
      {"synchronised pull request", "pull_request", withAction(closed, "closed", "synchronized")},
      {"a review, which Forgejo names pull_request_comment", "pull_request_comment", closed},
      {"an unknown event", "workflow_run", "{}"},
      {"no event header", "", "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(mapDelivery(c.header, c.body).kind, DeliveryKind::Ignored);
  }
}

TEST(EventMappingTest, TheTestButtonsPushIsRecognised) {
  EXPECT_EQ(mapDelivery("push", webhookSample("ping.json")).kind, DeliveryKind::Test);
}

TEST(EventMappingTest, UnreadableBodiesAreInvalidNotRelayed) {
  EXPECT_EQ(mapDelivery("issue_comment", "not json").kind, DeliveryKind::Invalid);
  EXPECT_EQ(mapDelivery("issue_comment", R"({"action":"created"})").kind, DeliveryKind::Invalid);
  // Action, number and repository are all here, but nothing tells a merged pull request from one
  // closed without merging, so it is invalid rather than sent with a guessed status.
  EXPECT_EQ(mapDelivery("pull_request", R"({"action":"closed","number":3,"repository":{"full_name":"o/r"}})").kind,
            DeliveryKind::Invalid);
  EXPECT_EQ(mapDelivery("action_run_success", R"({"action":"success"})").kind, DeliveryKind::Invalid);
}

TEST(EventMappingTest, RunBranchComesFromTheRefNotAPullRequestOrTag) {
  // event_payload is itself JSON, carried as a string inside the outer document. Only it and
  // prettyref vary between the calls below.
  auto run = [](const std::string& payload, const std::string& prettyref) {
    OrderedJson doc = {{"action", "success"},
                       {"run", {{"status", "success"}, {"workflow_id", "ci.yml"}, {"prettyref", prettyref},
                                {"event_payload", payload}, {"repository", {{"full_name", "o/r"}}}}}};
    return mapDelivery("action_run_success", toJson(doc)).event.branch;
  };
  // Only the refs/heads/ prefix is taken off; the slash inside the branch name stays.
  EXPECT_EQ(run(R"({"ref":"refs/heads/feature/x"})", "feature/x"), "feature/x");
  // A pull request's run takes its head branch from the payload, since its prettyref is just a
  // number.
  EXPECT_EQ(run(R"({"action":"opened","pull_request":{"head":{"ref":"fix-1"}}})", "#13"), "fix-1");
  // A tag gives no branch, although its prettyref looks like a branch name.
  EXPECT_EQ(run(R"({"ref":"refs/tags/v1.0"})", "v1.0"), "");
  // A scheduled run's payload has no ref, so prettyref is the fallback, unless it is a pull
  // request number as in the next case.
  EXPECT_EQ(run(R"({"action":"schedule"})", "main"), "main");
  EXPECT_EQ(run("", "#13"), "");
}

TEST(EventMappingTest, AListedCommentIsTheEventItsWebhookWouldHaveMade) {
  const MappedDelivery hooked = mapDelivery("issue_comment", webhookSample("issue_comment_created_pull.json"));
  ForgeComment listed;
  listed.id = hooked.event.commentId;
  listed.issue = hooked.event.issue;
  listed.isPull = true;
  listed.login = hooked.event.user;
  listed.body = hooked.event.comment;
  const MappedDelivery caught = mapListedComment(hooked.event.repo, listed, hooked.event.title);
  EXPECT_EQ(caught.body(), hooked.body());
  // The listed comment comes without a delivery header, yet the ids agree, because a comment's id
  // is built from the comment itself: comment-151 on both sides.
  EXPECT_EQ(deliveryId(caught, ""), deliveryId(hooked, "6b1f0c2e-8d4a-4f3b-9a57-000000000001"));
}

TEST(EventMappingTest, DeliveryIdsAreTheCommentsOrForgejosOrFreshOnes) {
  const MappedDelivery comment = mapDelivery("issue_comment", webhookSample("issue_comment_created_issue.json"));
  EXPECT_EQ(deliveryId(comment, "6b1f0c2e-8d4a-4f3b-9a57-000000000001"), "comment-145");
  const MappedDelivery closed = mapDelivery("pull_request", webhookSample("pull_request_closed.json"));
  EXPECT_EQ(deliveryId(closed, "6b1f0c2e-8d4a-4f3b-9a57-000000000001"), "6b1f0c2e-8d4a-4f3b-9a57-000000000001");
  // An id that is missing, contains spaces or runs to 129 characters is not passed on; a fresh one
  // is made up in its place, which must itself pass isValidDeliveryId.
  for (const std::string& unusable : std::vector<std::string>{"", "has spaces", std::string(129, 'a')}) {
    const std::string fresh = deliveryId(closed, unusable);
    EXPECT_EQ(fresh.rfind("relay-", 0), 0u) << fresh;
    EXPECT_TRUE(isValidDeliveryId(fresh)) << fresh;
    EXPECT_NE(fresh, deliveryId(closed, unusable));  // a new one each time
  }
}

}  // namespace
}  // namespace tovan::relay
