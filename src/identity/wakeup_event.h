// The wakeup event: one notification from the relay, the dispatcher or a
// Matrix sync loop.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.h"
#include "core/result.h"

namespace tovan {

struct WakeupEvent {
  std::string event;         // "event", always
  std::string repo;          // "repo", always (empty string when empty)
  int64_t issue = 0;         // "issue", left out when 0
  std::string title;         // "title", left out when empty
  std::string user;          // "user", left out when empty
  std::string comment;       // "comment", left out when empty
  std::string branch;        // "branch", left out when empty
  std::string status;        // "status", left out when empty
  std::string matrixRoomID;  // "matrix_room_id", left out when empty
  bool matrixSource = false; // "matrix_source", left out when false
  // "comment_id", written right after "comment" and left out when 0:
  // Forgejo's id of the comment, the key by which a receiver acts once on a
  // comment however often (or by whichever road) it arrives.
  int64_t commentId = 0;

  // The record with keys in the order above ("comment_id" after "comment")
  // and the omissions above.
  OrderedJson toJsonValue() const;
  std::string toJson() const;  // compact

  // Unknown keys ignored; null leaves a field empty; a wrong-typed value
  // (or a value that is not an object) makes the whole record unreadable.
  static Result<WakeupEvent> fromJsonValue(const Json& value);
  // Parses the whole text as one JSON value, then fromJsonValue.
  static Result<WakeupEvent> parse(std::string_view text);

  friend bool operator==(const WakeupEvent&, const WakeupEvent&) = default;
};

// The event types the webhook relay produces from Forgejo's deliveries
// ("issue_comment", "pull_request_closed", "action_run"); every other type
// comes from the dispatcher or a Matrix sync loop.
bool isRelayEventType(std::string_view event);

}  // namespace tovan
