// The listener's Matrix following: when the slot has a Matrix identity in the
// credentials file, a sync loop watches the rooms that account had joined,
// the rooms it is invited to and the rooms named in notifications, and turns
// each chat message into a WAKEUP line (and a buffered notification).
//
// Without an allowlist, only senders on the slot account's own homeserver
// are delivered: the account accepts every invitation, so otherwise anyone
// on any federated server could write into the agent's input.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "agent/pending_queue.h"
#include "agent/wakeup_output.h"

namespace tovan::matrix {
class MatrixSyncer;
class PositionFile;
}

namespace tovan::agent {

// The Matrix event record of one chat message: compact JSON with "comment",
// "event" ("matrix_message"), "matrix_room_id", "matrix_source" and "user".
std::string matrixEventRecord(const std::string& roomID, const std::string& sender, const std::string& body);

// The server name of a Matrix user ID ("@bob:example.org:8448" ->
// "example.org:8448"); "" when it has none.
std::string matrixServerName(const std::string& userID);

// The slot's Matrix position file, beside the credentials file:
// "<credentials directory>/matrix-position-<slot>.json" (mode 0600).
std::string matrixPositionPath(const std::string& slot);

class MatrixFollowing {
 public:
  using Say = std::function<void(const std::string& line)>;

  // Starts the loop for the slot's entry of the credentials file, or returns
  // null (silently) when there is no file, no entry or no Matrix token.
  // `written`, when set, is told of each message written to the WAKEUP file.
  static std::unique_ptr<MatrixFollowing> start(const std::string& slot, const std::vector<std::string>& allowSenders,
                                                PendingQueue& pending, WakeupOutput& output, Say say,
                                                std::function<void()> written = {});
  ~MatrixFollowing();  // stop()

  // Delivers messages of this room from the next answer on.
  void AddRoom(const std::string& roomID);
  // Asks the loop to end, without waiting.
  void requestStop() { loop_.request_stop(); }
  // Ends the loop: at once while it waits to retry, otherwise after the sync
  // in flight (one long poll at most).
  void stop();

 private:
  MatrixFollowing() = default;
  std::unique_ptr<matrix::PositionFile> position_;
  std::unique_ptr<matrix::MatrixSyncer> syncer_;
  std::string ownServer_;  // written and read on the loop's thread only
  std::jthread loop_;
};

}  // namespace tovan::agent
