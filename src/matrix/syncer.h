// MatrixSyncer: the long-poll sync loop that the dispatcher and the wakeup
// listener embed. It learns its own identity, accepts room invitations,
// keeps a set of watched rooms and hands every plain text message from
// another user to its message handler. It knows its embedder only through
// the callbacks below.
//
//   auto client = newMatrixSyncClient(url, token);
//   MatrixSyncer syncer({.client = client, .watchAll = true,
//                        .onMessage = handler, .logf = sink});
//   std::jthread loop([&](std::stop_token stop) { if (auto err = syncer.Run(stop)) ...; });
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <stop_token>
#include <string>

#include "core/error.h"
#include "matrix/sync_client.h"

namespace tovan::matrix {

// Called once per accepted message on the loop's thread, one call at a
// time; a handler that blocks holds up the next sync.
using MatrixMessageHandler =
    std::function<void(const std::string& roomID, const std::string& sender, const std::string& body)>;

// One accepted message with what identifies it, for handlers that act once
// per event and skip old ones.
struct MatrixMessage {
  std::string roomID;
  std::string sender;
  std::string body;
  std::string eventID;         // "" when the homeserver sent none
  int64_t originServerTs = 0;  // milliseconds since the epoch; 0 when unknown
};
using MatrixEventHandler = std::function<void(const MatrixMessage& message)>;

// Receives every log line of the loop ("matrix sync: ..."), without a line feed.
using MatrixLogSink = std::function<void(const std::string& line)>;

struct MatrixSyncerConfig {
  std::shared_ptr<const MatrixSyncClient> client;
  // The account's own user ID; empty: learnt from whoami when Run starts.
  std::string mxid;
  // True: every joined room is delivered and the room set is not consulted.
  bool watchAll = false;
  // Empty: every sender is allowed; otherwise only these exact user IDs.
  std::set<std::string> allowedSenders;
  MatrixMessageHandler onMessage;
  // When set, called instead of onMessage, with the event's id and time.
  MatrixEventHandler onEvent;
  MatrixLogSink logf;
  // A position kept from an earlier run: the loop resumes from it (the
  // messages since are delivered) instead of starting with an initial sync
  // whose timeline is skipped. "" starts afresh.
  std::string since;
  // Called with each new position once the answer it ends has been
  // delivered (and after the initial sync), for the embedder to keep. May be empty.
  std::function<void(const std::string& nextBatch)> onPosition;
  // A message sent longer ago than this is logged and not delivered; 0: no limit.
  std::chrono::milliseconds maxAge{0};
  // Called once on the loop's thread with the user ID, before the initial
  // sync (the dispatcher learns its own homeserver from it). May be empty.
  std::function<void(const std::string& mxid)> onIdentity;
  // The pause after a failed sync (5 s unless a test seam shortens it).
  std::chrono::milliseconds retryDelay = MatrixSyncTimers::defaults().retry;
};

class MatrixSyncer {
 public:
  explicit MatrixSyncer(MatrixSyncerConfig config);
  MatrixSyncer(const MatrixSyncer&) = delete;
  MatrixSyncer& operator=(const MatrixSyncer&) = delete;

  // Blocks. Fails only when the homeserver refuses the token at start
  // ("whoami: ..." with HTTP 401 or 403); a whoami or initial sync that
  // fails otherwise is logged and retried after the pause, like any later
  // sync. Returns no error once `stop` is requested: at once while it waits
  // to retry, otherwise after the request in flight has been handled.
  Error Run(std::stop_token stop);

  // Watches `roomID` from the next answer on; "" and IDs longer than
  // kMaxRoomIDBytes are ignored. At most kMaxWatchedRooms are watched: a
  // new room beyond that forgets the one added (or added again) longest
  // ago. Safe from any thread at any time, also while Run is active.
  void AddRoom(const std::string& roomID);
  static constexpr size_t kMaxRoomIDBytes = 255;  // Matrix's limit for identifiers
  static constexpr size_t kMaxWatchedRooms = 1000;

  // Whether messages of `roomID` are delivered now.
  bool shouldProcess(const std::string& roomID) const;
  bool senderAllowed(const std::string& sender) const;

 private:
  void acceptInvites(const MatrixSyncResponse& answer, const char* logFormat);
  void deliver(const MatrixSyncResponse& answer);
  void log(const std::string& line) const;
  // Waits the retry pause; true when `stop` was requested meanwhile.
  bool pauseBeforeRetry(std::stop_token stop) const;

  MatrixSyncerConfig config_;
  std::string mxid_;  // written by Run before the loop starts
  mutable std::shared_mutex mu_;
  // Guarded by mu_: each watched room with the number of its latest
  // AddRoom, and the same pairs ordered by that number (oldest first).
  std::map<std::string, uint64_t> rooms_;
  std::map<uint64_t, std::string> roomsByAge_;
  uint64_t addCount_ = 0;
};

}  // namespace tovan::matrix
