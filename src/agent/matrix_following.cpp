// The listener's embedded Matrix sync loop and its message handler.
#include "agent/matrix_following.h"

#include "core/hidden_text.h"
#include "core/json.h"
#include "core/settings.h"
#include "identity/credentials.h"
#include "matrix/position_file.h"
#include "matrix/syncer.h"

namespace tovan::agent {

// Turns the chat messages of one Matrix account into wakeup records. start() looks up the slot's
// credentials, fills a syncer config with callbacks and only then starts the thread that runs the
// syncer. From there a message passes the sender check and the already-handled check, goes into
// the pending queue, then to the wakeup output, and last into the position file. The callbacks
// hold raw pointers into the MatrixFollowing object, so the thread has to be joined before the
// object goes away, which the destructor does through stop().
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
  // The first colon is the right one, since a port brings a second: cutting
  // "@bob:example.org:8448" at the last would leave only "8448".
  const size_t colon = userID.find(':');
  return colon == std::string::npos ? "" : userID.substr(colon + 1);
}

std::string matrixPositionPath(const std::string& slot) {
  const std::string credentials = credentialsPath();
  const size_t slash = credentials.rfind('/');
  // A path without a slash means the current directory. For "/creds.json" the directory is empty,
  // and the result still comes out right as "/matrix-position-<slot>.json".
  const std::string dir = slash == std::string::npos ? "." : credentials.substr(0, slash);
  return dir + "/matrix-position-" + slot + ".json";
}

// The message callback keeps `pending` and `output` by reference, so both must outlive the
// returned object. `say` is called from the caller's thread and from the loop's.
std::unique_ptr<MatrixFollowing> MatrixFollowing::start(const std::string& slot,
                                                        const std::vector<std::string>& allowSenders,
                                                        PendingQueue& pending, WakeupOutput& output, Say say,
                                                        std::function<void()> written) {
  auto all = loadAllCredentials();
  if (!all) return nullptr;
  auto entry = all->find(slot);
  if (entry == all->end() || entry->second.matrixToken.empty()) return nullptr;
  const SlotCredentials& identity = entry->second;

  // The constructor is private, so std::make_unique cannot reach it. The object keeps one heap
  // address while its unique_ptr is moved, which keeps `self` valid in the callbacks.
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
  // The position is kept in a file of its own: a restart resumes from it,
  // and each event is written once.
  std::string problem;
  self->position_ = std::make_unique<matrix::PositionFile>(matrixPositionPath(slot), &problem);
  if (!problem.empty()) say("matrix sync: position file: " + problem);
  matrix::PositionFile* position = self->position_.get();
  config.since = position->nextBatch();
  config.maxAge = std::chrono::duration_cast<std::chrono::milliseconds>(matrix::PositionFile::kKeepHandled);
  config.onPosition = [position, say](const std::string& nextBatch) {
    if (auto err = position->recordPosition(nextBatch)) say("matrix sync: keeping the position failed: " + err.message());
  };
  config.onEvent = [self, ownServerOnly, position, &pending, &output, say, written](const matrix::MatrixMessage& m) {
    // Applies only without an allowlist. While the own server is unknown every sender is dropped,
    // and the comparison includes the port: for an account on example.org, a sender on
    // example.org:8448 does not match.
    if (ownServerOnly && (self->ownServer_.empty() || matrixServerName(m.sender) != self->ownServer_)) {
      say("matrix sync: dropping message from " + m.sender + " (not on this account's homeserver; see --allow-sender)");
      return;
    }
    if (!m.eventID.empty() && position->handled(m.eventID)) return;  // written before a restart
    const std::string record = matrixEventRecord(m.roomID, m.sender, m.body);
    // Queued before the line is written, so a reader woken by the line can already find the record
    // pending.
    pending.Enqueue(record);
    if (auto err = output.writeLine(record)) {
      say("matrix sync: " + err.message());
    } else if (written) {
      written();
    }
    // Recorded last: marking the event first would lose it if the process ended before it was
    // queued and written.
    if (!m.eventID.empty()) {
      if (auto err = position->recordHandled(m.eventID)) say("matrix sync: keeping the position failed: " + err.message());
    }
  };
  self->syncer_ = std::make_unique<matrix::MatrixSyncer>(std::move(config));
  // Started after everything the callbacks use is in place. If Run returns an error it is reported
  // once and the loop is not started again.
  self->loop_ = std::jthread([self, say](std::stop_token stop) {
    if (auto err = self->syncer_->Run(stop)) say("matrix sync exited: " + err.message());
  });
  say("matrix sync started as " + identity.matrixMXID);
  return following;
}

MatrixFollowing::~MatrixFollowing() { stop(); }

void MatrixFollowing::AddRoom(const std::string& roomID) { syncer_->AddRoom(roomID); }

void MatrixFollowing::stop() {
  // Calling this twice does no harm, since a joined thread is no longer joinable. It must not be
  // called from a callback, because the loop's thread cannot join itself.
  loop_.request_stop();
  if (loop_.joinable()) loop_.join();
}

}  // namespace tovan::agent
