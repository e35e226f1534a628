// Catching up with Forgejo: the comments written while no webhook reached
// the dispatcher (it was down, or a delivery failed) and the pull requests
// closed meanwhile. A webhook is only a hint that comes sooner; what counts
// is what Forgejo holds.
#include <fmt/format.h>

#include "core/log.h"
#include "core/quote.h"
#include "dispatcher/claude_command.h"
#include "dispatcher/dispatcher.h"

namespace tovan::dispatcher {

namespace {

// The event a webhook would have carried for the comment (the listing names
// no issue title; it is looked up separately).
WakeupEvent caughtUpEvent(const std::string& repo, const ForgeComment& c) {
  WakeupEvent evt;
  evt.event = "issue_comment";
  evt.repo = repo;
  evt.issue = c.issue;
  evt.user = c.login;
  evt.comment = c.body;
  evt.commentId = c.id;
  return evt;
}

}  // namespace

Error Dispatcher::catchUp() {
  if (!catchUp_ || shuttingDown_) return {};
  std::lock_guard round(catchUpMu_);
  std::optional<Time> position;
  {
    std::lock_guard lock(mu_);
    position = ledger_.catchUpPosition;
  }
  auto listed = catchUp_->poll(repo_, position, Time::now().utc());
  if (!listed) {
    logf("dispatcher: catch-up: listing the comments of {} failed: {}", repo_, listed.error().message());
    return listed.error();
  }
  for (const auto& c : listed->tooOld) {
    bool seen = false;
    {
      std::lock_guard lock(mu_);
      WakeupEvent key;
      key.commentId = c.id;
      seen = handledLocked(key, "");
      if (!seen) markHandledLocked(key, "");  // one log line each
    }
    if (!seen && parseClaudeCommand(c.body).found) {
      logf("dispatcher: catch-up: skipping comment {} on {}#{} by {}: written {}, longer ago than {}h", c.id, repo_,
           c.issue, quote(c.login), c.created.rfc3339(),
           std::chrono::duration_cast<std::chrono::hours>(catchUpMaxAge_).count());
    }
  }
  for (const auto& c : listed->fresh) {
    if (!parseClaudeCommand(c.body).found) continue;
    WakeupEvent evt = caughtUpEvent(repo_, c);
    {
      std::lock_guard lock(mu_);
      if (handledLocked(evt, "")) continue;
    }
    logf("dispatcher: catch-up: comment {} on {}#{} by {} reached the dispatcher by no webhook; handling it now",
         c.id, repo_, c.issue, quote(c.login));
    if (issueTitle_) evt.title = issueTitle_(repo_, c.issue);
    handleIssueComment(evt, CommentSource::CaughtUp);
  }
  stopSlotsOfClosedPullRequests();
  {
    std::lock_guard lock(mu_);
    ledger_.catchUpPosition = listed->nextPosition;
    publishLocked();
  }
  save();
  return {};
}

void Dispatcher::stopSlotsOfClosedPullRequests() {
  if (!confirmer_) return;
  std::vector<std::pair<std::string, int64_t>> working;
  for (const auto& [name, slot] : view()->slots) {
    if (slot.busy() && slot.assignedRepo == repo_ && slot.assignedIssue > 0) {
      working.emplace_back(name, slot.assignedIssue);
    }
  }
  for (const auto& [name, number] : working) {
    // Answers no error only for a pull request Forgejo reports closed (an
    // issue is no pull request and is left alone).
    if (confirmer_->confirmPullRequestClosed(repo_, number)) continue;
    logf("dispatcher: catch-up: PR#{} in repo={} was closed while no event reached the dispatcher — stopping slot {}",
         number, repo_, name);
    stopSlotForIssue(repo_, number);
  }
}

}  // namespace tovan::dispatcher
