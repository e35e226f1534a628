// Event intake: what each wakeup event means — a request, a stop, a closed
// pull request, a CI run that is only logged, or nothing.
#include "core/hidden_text.h"
#include "core/log.h"
#include "core/quote.h"
#include "dispatcher/claude_command.h"
#include "dispatcher/dispatcher.h"
#include "dispatcher/trim_space.h"
#include "identity/hop_signature.h"

namespace tovan::dispatcher {

void Dispatcher::HandleWakeup(const ServerRequest& request, ServerResponse& response) {
  if (request.method != "POST") return response.text(405, "method not allowed");
  // Only the first 64 KiB count; a longer body is cut and fails to decode.
  std::string_view body(request.body);
  auto evt = WakeupEvent::parse(body.substr(0, kMaxEventBody));
  if (!evt) return response.text(400, "invalid JSON");

  const std::string& type = evt->event;
  if (logEnabled(LogLevel::Debug)) {
    const std::string delivery = request.header(kHopDeliveryHeader);
    logDebug("dispatcher", "hop received",
             {{"delivery", isValidDeliveryId(delivery) ? delivery : "none"},
              {"event", type},
              {"issue", std::to_string(evt->issue)},
              {"from", request.remoteAddr}});
  }
  if (type == "action_run") {
    logf("dispatcher: action_run event repo={} branch={} status={} (no action)", evt->repo, evt->branch,
         evt->status);
  } else if (type == "issue_comment") {
    handleIssueComment(*evt);
  } else if (type == "matrix_message") {
    // Over HTTP only from loopback (dispatcher/access.h); the embedded sync
    // loop calls handleMatrixMessage directly.
    handleMatrixMessage(*evt);
  } else if (type == "pull_request_closed") {
    handlePullRequestClosed(*evt);
  } else {
    logf("dispatcher: ignoring event type {}", quote(type));
  }
  response.status = 200;
}

void Dispatcher::handleIssueComment(const WakeupEvent& evt, CommentSource source) {
  ClaudeCommand command = parseClaudeCommand(evt.comment);
  if (!command.found) return;
  {
    std::lock_guard lock(mu_);
    if (!claimLocked(evt, "")) {
      logf("dispatcher: comment {} on issue={} repo={} was handled already; not acting on it again", evt.commentId,
           evt.issue, evt.repo);
      return;
    }
  }
  struct Release {
    Dispatcher* d;
    const WakeupEvent& evt;
    ~Release() { d->releaseClaim(evt, ""); }
  } release{this, evt};
  // Both checks ask Forgejo and run before any lock is taken, so a slow
  // Forgejo holds up only this event. A comment read from Forgejo's own
  // listing needs no confirmation: it is there.
  Error refusal;
  int64_t confirmedId = evt.commentId;
  if (source == CommentSource::Delivered) {
    if (!confirmer_) {
      refusal = Error::make("no confirmation of events is configured");
    } else if (auto id = confirmer_->confirmCommentId(evt, command); !id) {
      refusal = id.error();
    } else {
      confirmedId = *id;
    }
  }
  if (!refusal) {
    refusal = authorizer_ ? authorizer_->authorize(evt.repo, evt.user)
                          : Error::make("no commenter is authorised");
  }
  if (refusal) {
    logf("dispatcher: ignoring /claude command from user={} on repo={} issue={}: {}", quote(evt.user),
         quote(evt.repo), evt.issue, refusal.message());
    return;
  }
  if (confirmedId != evt.commentId) {
    // An event without an id (an older relay): the comment Forgejo confirmed
    // it with is its key, so a catch-up that lists it later leaves it alone.
    WakeupEvent keyed = evt;
    keyed.commentId = confirmedId;
    return handleIssueComment(keyed, CommentSource::CaughtUp);
  }
  if (command.stop) {
    // A person's stop also withdraws what still waits for the issue, and
    // its answer says what happened.
    stopSlotForIssue(evt.repo, evt.issue, &evt);
    return;
  }
  dispatchIssue(command.intent.empty() ? kDefaultIntent : command.intent, evt);
}

void Dispatcher::handleMatrixMessage(const WakeupEvent& evt, const std::string& matrixEventId) {
  {
    std::lock_guard lock(mu_);
    if (!claimLocked(evt, matrixEventId)) {
      logf("dispatcher: matrix event {} was handled already; not acting on it again", matrixEventId);
      return;
    }
  }
  struct Release {
    Dispatcher* d;
    const WakeupEvent& evt;
    const std::string& id;
    ~Release() { d->releaseClaim(evt, id); }
  } release{this, evt, matrixEventId};
  // The agent gets only the text a person sees in the room.
  const std::string visible = removeHiddenText(evt.comment);
  std::string intent(trimSpace(visible));
  if (intent.empty()) intent = kDefaultIntent;
  logf("dispatcher: matrix_message room={} user={} intent={}", evt.matrixRoomID, evt.user, quote(intent));
  RequestOrigin origin;
  origin.matrixEventId = matrixEventId;
  dispatchIssue(intent, evt, origin);
}

void Dispatcher::handlePullRequestClosed(const WakeupEvent& evt) {
  Error refusal = confirmer_ ? confirmer_->confirmPullRequestClosed(evt.repo, evt.issue)
                             : Error::make("no confirmation of events is configured");
  if (refusal) {
    logf("dispatcher: ignoring pull_request_closed for PR#{} on repo={}: {}", evt.issue, quote(evt.repo),
         refusal.message());
    return;
  }
  logf("dispatcher: PR#{} {} in repo={} — stopping any assigned slot", evt.issue, evt.status, evt.repo);
  stopSlotForIssue(evt.repo, evt.issue);
}

}  // namespace tovan::dispatcher
