// MatrixSyncClient: the small Client-Server API client under the long-poll
// sync loop. Every request carries the account's bearer token; an answer of
// 300 or more fails with "Matrix <method> <path>: HTTP <status>: <body>".
// Only the keys the loop relies on are read from the answers.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/http_client.h"
#include "core/json.h"
#include "core/result.h"
#include "core/url_escape.h"

namespace tovan::matrix {

// The timers of a sync loop. Tests shorten them through TOVAN_TEST_* seams;
// the command line never changes them.
struct MatrixSyncTimers {
  // How long each sync asks the homeserver to hold an idle request
  // (8 s; TOVAN_TEST_MATRIX_LONG_POLL).
  std::chrono::milliseconds longPoll;
  // The pause after a failed sync before the next try
  // (5 s; TOVAN_TEST_MATRIX_SYNC_RETRY).
  std::chrono::milliseconds retry;
  // The HTTP client's limit for one whole request; it must exceed the long
  // poll (30 s; TOVAN_TEST_MATRIX_SYNC_TIMEOUT).
  std::chrono::milliseconds request;

  static MatrixSyncTimers defaults();
};

// The largest answer a sync loop reads (32 MiB): an initial sync of a busy
// account stays far below it, and a homeserver that sends more is cut off
// (the sync fails and is retried) instead of filling memory.
inline constexpr size_t kMaxSyncAnswerBytes = 32u << 20;

struct MatrixRoomEvent {
  std::string type;
  std::string sender;
  Json content;  // kept as sent, decoded only when needed
  std::string eventID;         // "event_id"; "" when the homeserver sent none
  int64_t originServerTs = 0;  // "origin_server_ts", milliseconds since the epoch; 0 when none
};

struct MatrixJoinedRoom {
  std::string roomID;
  std::vector<MatrixRoomEvent> timeline;  // in the order given
};

struct MatrixSyncResponse {
  std::string nextBatch;
  std::vector<MatrixJoinedRoom> join;  // "rooms" -> "join"
  std::vector<std::string> invite;     // room IDs under "rooms" -> "invite"
};

// Reads a sync answer; the error is the decoder's.
Result<MatrixSyncResponse> parseSyncResponse(std::string_view body);

class MatrixSyncClient {
 public:
  // `homeserver` has no trailing "/" (see newMatrixSyncClient).
  MatrixSyncClient(std::string homeserver, std::string token, std::shared_ptr<const HttpClient> http,
                   std::chrono::milliseconds longPoll);

  const std::string& homeserver() const { return homeserver_; }

  // One authenticated request to homeserver + path (+ "?" + the encoded query
  // when it has entries). "Content-Type: application/json" goes with a body.
  // A transport failure is returned as is; a status of 300 or more fails
  // with "Matrix <method> <path>: HTTP <status>: <trimmed body>", which for
  // 401 and 403 (a refused token) carries std::errc::permission_denied.
  Result<std::string> doRequest(std::string_view method, std::string_view path, const UrlQuery& query,
                                const std::optional<std::string>& body) const;

  // GET /sync with the long-poll "timeout" and, when non-empty, "since". The
  // request is not tied to `stop`: a sync in flight runs to its end. An
  // answer without "next_batch" is a failure ("parsing sync response: ...").
  Result<MatrixSyncResponse> sync(std::stop_token stop, std::string_view since) const;

  // POST /join/<room ID as one escaped path segment> with the body "{}".
  Error joinRoom(std::string_view roomID) const;

  // The account's user ID ("" when the answer has none).
  Result<std::string> whoami() const;

 private:
  std::string homeserver_;
  std::string token_;
  std::shared_ptr<const HttpClient> http_;
  std::string longPollMillis_;
};

// A client for `homeserverURL` with every trailing "/" removed, over an HTTP
// client limited to timers.request per request and kMaxSyncAnswerBytes per
// answer.
std::shared_ptr<MatrixSyncClient> newMatrixSyncClient(std::string_view homeserverURL, std::string token,
                                                      const MatrixSyncTimers& timers = MatrixSyncTimers::defaults());

}  // namespace tovan::matrix
