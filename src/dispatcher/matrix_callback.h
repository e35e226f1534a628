// The dispatcher's side of the embedded Matrix sync loop: who may command
// the agents from chat, and the message handler that turns "!claude"
// messages into requests handed to handleMatrixMessage.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/result.h"
#include "identity/wakeup_event.h"

namespace tovan::dispatcher {

class Dispatcher;

using MatrixMessageHandler =
    std::function<void(const std::string& roomID, const std::string& sender, const std::string& body)>;

// The request event for a Matrix message, or an event with an empty type when
// the message is no "!claude" request (the prefix in any letter case, at the
// start of the trimmed body, no space required after it).
WakeupEvent matrixRequestEvent(const std::string& roomID, const std::string& sender,
                               const std::string& body);

// Which Matrix users may command the agents. Entries are full user IDs
// ("@ann:example.org") or "*:server" for everyone on a server. Without
// entries, only users on the bot account's own homeserver (the server part
// of its user ID, learnt when the sync loop starts) are accepted; before
// that is known nobody is.
class MatrixSenderPolicy {
 public:
  // Fails with "invalid --allow-matrix-sender %q: expected @user:server or *:server".
  static Result<std::shared_ptr<MatrixSenderPolicy>> make(const std::vector<std::string>& entries);

  void learnOwnID(const std::string& mxid);
  bool allows(const std::string& sender) const;
  // For the start-up log line.
  std::string describe() const;

 private:
  std::vector<std::string> users_;
  std::vector<std::string> servers_;
  mutable std::mutex mu_;
  std::string ownServer_;  // guarded by mu_
};

// The server part of a Matrix user ID ("@a:b.org:8448" -> "b.org:8448"); "" without one.
std::string matrixServerName(const std::string& userID);

// Runs on the sync loop's task. A "!claude" message from a sender the policy
// refuses is logged with sender and room and goes no further.
MatrixMessageHandler matrixCallback(std::shared_ptr<Dispatcher> dispatcher,
                                    std::shared_ptr<const MatrixSenderPolicy> policy);

// The same with the Matrix event's id, by which the request is acted on
// once (an event delivered again after a restart is left alone).
using MatrixRequestHandler = std::function<void(const std::string& roomID, const std::string& sender,
                                                const std::string& body, const std::string& eventID)>;
MatrixRequestHandler matrixRequestCallback(std::shared_ptr<Dispatcher> dispatcher,
                                           std::shared_ptr<const MatrixSenderPolicy> policy);

}  // namespace tovan::dispatcher
