// Events the forge confirms. "/wakeup" has no authentication, so whoever
// reaches the port could claim any comment or closed pull request; before
// acting, the dispatcher asks Forgejo, with its own token, whether the event
// really happened.
//
// A comment command is confirmed when Forgejo lists, on that issue or pull
// request, a comment by the event's user written or edited within the
// window (the `since` of the list request) from which the same command is
// parsed. Each listed comment confirms one event only, so a replayed event
// finds its comment already used.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/error.h"
#include "core/result.h"
#include "core/http_client.h"
#include "dispatcher/claude_command.h"
#include "identity/wakeup_event.h"

namespace tovan::dispatcher {

class EventConfirmer {
 public:
  virtual ~EventConfirmer() = default;
  // No error: Forgejo lists the comment that carries `command` for `evt`.
  // Otherwise the reason it was not confirmed (it names no token).
  virtual Error confirmComment(const WakeupEvent& evt, const ClaudeCommand& command) = 0;
  // The same, answering the id of the comment that confirmed the event (the
  // event's own comment_id when it has one), so that an event that came
  // without an id is acted on once all the same; 0 when unknown.
  virtual Result<int64_t> confirmCommentId(const WakeupEvent& evt, const ClaudeCommand& command) {
    if (auto err = confirmComment(evt, command)) return err;
    return evt.commentId;
  }
  // No error: Forgejo reports the pull request closed.
  virtual Error confirmPullRequestClosed(const std::string& repo, int64_t number) = 0;
};

class ForgejoEventConfirmer : public EventConfirmer {
 public:
  // The relay hands an event over within seconds; ten minutes also allow
  // for a slow delivery and some clock difference between the hosts.
  static constexpr std::chrono::minutes kDefaultWindow{10};

  ForgejoEventConfirmer(std::string baseURL, std::string token, std::shared_ptr<const HttpClient> client,
                        std::chrono::seconds window = kDefaultWindow);

  Error confirmComment(const WakeupEvent& evt, const ClaudeCommand& command) override;
  // With a comment_id, only that comment confirms the event.
  Result<int64_t> confirmCommentId(const WakeupEvent& evt, const ClaudeCommand& command) override;
  Error confirmPullRequestClosed(const std::string& repo, int64_t number) override;

 private:
  Result<HttpResponse> get(const std::string& path) const;

  const std::string baseURL_;
  const std::string token_;
  const std::shared_ptr<const HttpClient> client_;
  const std::chrono::seconds window_;

  std::mutex usedMu_;
  // Comment IDs that confirmed an event, with when; kept for a day (an
  // edited comment is listed again, with a new time).
  std::map<int64_t, std::chrono::steady_clock::time_point> used_;
};

}  // namespace tovan::dispatcher
