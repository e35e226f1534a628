// What a Forgejo delivery becomes: a wakeup event for the listeners, the
// answer to the "Test delivery" button, or nothing.
//
//   issue_comment (issue or pull request), action "created"
//       -> "issue_comment": repo, issue, title, user (the comment's author), comment,
//          comment_id (Forgejo's id of the comment)
//   pull_request, action "closed"
//       -> "pull_request_closed": repo, issue (the number), status "merged" or "closed"
//   action_run_success / action_run_failure
//       -> "action_run": repo, branch, status (the run's) and "workflow" (its file name)
//   push -> the test delivery; everything else (edited and deleted comments,
//   other pull-request actions, reviews, unknown events) -> nothing.
#pragma once

#include <string>
#include <string_view>

#include "identity/comment_catch_up.h"
#include "identity/wakeup_event.h"
#include "relay/registration_table.h"

namespace tovan::relay {

enum class DeliveryKind {
  Relayed,  // `event` goes to the matching registrations
  Test,     // the "Test delivery" button (a push)
  Ignored,  // answered 2xx, nothing relayed; `reason` says why
  Invalid,  // the body cannot be read as that event; `reason` says why
};

struct MappedDelivery {
  DeliveryKind kind = DeliveryKind::Ignored;
  WakeupEvent event;
  std::string workflow;  // CI runs: sent as "workflow" beside the record
  std::string reason;

  EventScope scope() const { return EventScope{event.repo, event.issue, event.branch}; }
  // The body POSTed to the listeners: the record, then "workflow" when set.
  std::string body() const;
};

// `eventName` is X-Forgejo-Event (else X-Gitea-Event).
MappedDelivery mapDelivery(std::string_view eventName, std::string_view body);

// The event a webhook would have made of a new comment, for a comment found
// by listing the repository's comments instead (`title`: its issue's).
MappedDelivery mapListedComment(const std::string& repo, const ForgeComment& comment, const std::string& title);

// The id (X-Tovan-Delivery) under which the receivers act once on the event.
// A comment is known by its own id ("comment-<id>"), the same whether it came
// by webhook or by catch-up; anything else by Forgejo's delivery id, or a
// fresh one ("relay-<hex>") when that is missing or unusable.
std::string deliveryId(const MappedDelivery& mapped, std::string_view forgejoDelivery);

}  // namespace tovan::relay
