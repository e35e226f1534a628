// The listener's embedded Matrix sync loop and its message handler.
#include "agent/matrix_following.h"

#include "core/hidden_text.h"
#include "core/json.h"
#include "core/settings.h"
#include "identity/credentials.h"
#include "matrix/syncer.h"

namespace tovan::agent {

std::string matrixEventRecord(const std::string& roomID, const std::string& sender, const std::string& body) {
  OrderedJson record = OrderedJson::object();
  record["comment"] = removeHiddenText(body);
  record["event"] = "matrix_message";
  record["matrix_room_id"] = roomID;
  record["matrix_source"] = true;
  record["user"] = sender;
  return toJson(record);
}

std::string matrixServerName(const std::string& userID) {
  const size_t colon = userID.find(':');
  return colon == std::string::npos ? "" : userID.substr(colon + 1);
}

std::unique_ptr<MatrixFollowing> MatrixFollowing::start(const std::string& slot,
                                                        const std::vector<std::string>& allowSenders,
                                                        PendingQueue& pending, WakeupOutput& output, Say say,
                                                        std::function<void()> written) {
  auto all = loadAllCredentials();
  if (!all) return nullptr;
  auto entry = all->find(slot);
  if (entry == all->end() || entry->second.matrixToken.empty()) return nullptr;
  const SlotCredentials& identity = entry->second;

  std::unique_ptr<MatrixFollowing> following(new MatrixFollowing());
  MatrixFollowing* self = following.get();
  self->ownServer_ = matrixServerName(identity.matrixMXID);
  const bool ownServerOnly = allowSenders.empty();

  matrix::MatrixSyncerConfig config;
  config.client = matrix::newMatrixSyncClient(settings().matrixHomeserver, identity.matrixToken);
  config.mxid = identity.matrixMXID;
  config.watchAll = false;
  config.allowedSenders = std::set<std::string>(allowSenders.begin(), allowSenders.end());
  config.logf = say;
  config.onIdentity = [self](const std::string& mxid) { self->ownServer_ = matrixServerName(mxid); };
  config.onMessage = [self, ownServerOnly, &pending, &output, say, written](
                         const std::string& room, const std::string& sender, const std::string& body) {
    if (ownServerOnly && (self->ownServer_.empty() || matrixServerName(sender) != self->ownServer_)) {
      say("matrix sync: dropping message from " + sender + " (not on this account's homeserver; see --allow-sender)");
      return;
    }
    const std::string record = matrixEventRecord(room, sender, body);
    pending.Enqueue(record);
    if (auto err = output.writeLine(record)) {
      say("matrix sync: " + err.message());
    } else if (written) {
      written();
    }
  };
  self->syncer_ = std::make_unique<matrix::MatrixSyncer>(std::move(config));
  self->loop_ = std::jthread([self, say](std::stop_token stop) {
    if (auto err = self->syncer_->Run(stop)) say("matrix sync exited: " + err.message());
  });
  say("matrix sync started as " + identity.matrixMXID);
  return following;
}

MatrixFollowing::~MatrixFollowing() { stop(); }

void MatrixFollowing::AddRoom(const std::string& roomID) { syncer_->AddRoom(roomID); }

void MatrixFollowing::stop() {
  loop_.request_stop();
  if (loop_.joinable()) loop_.join();
}

}  // namespace tovan::agent
