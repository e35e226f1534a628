// The long-poll sync loop: identify, initial sync (its timeline is never
// delivered), pending invites, then sync forever, retrying a failed request
// after a fixed pause with the same position so nothing is lost or repeated.
// Identifying and the initial sync are retried the same way.
#include "matrix/syncer.h"

#include <condition_variable>
#include <mutex>
#include <optional>

#include <fmt/format.h>

namespace tovan::matrix {

namespace {

// A refusal of the request itself (a position the homeserver does not know),
// not of the token nor a failure of the homeserver.
bool refusedPosition(const Error& err) {
  const std::string& text = err.message();
  return text.find(": HTTP 400:") != std::string::npos || text.find(": HTTP 404:") != std::string::npos;
}

}  // namespace

// Runs the sync on the caller's thread: Run learns the user ID, then passes each answer to
// acceptInvites and after that to deliver. Rooms enter the watched set through AddRoom, which
// other threads may call too, so rooms_, roomsByAge_ and addCount_ are guarded by mu_. mxid_ has
// no lock because Run writes it only before the first sync. The constructor reads config_.mxid and
// not config.mxid, since config has been moved from by then; this needs config_ declared before
// mxid_.
MatrixSyncer::MatrixSyncer(MatrixSyncerConfig config) : config_(std::move(config)), mxid_(config_.mxid) {}

void MatrixSyncer::log(const std::string& line) const {
  if (config_.logf) config_.logf(line);
}

// The two maps mirror each other and must change together. With 1000 rooms numbered 1 to 1000,
// adding room 1 again renumbers it 1001, so the next new room pushes out number 2.
void MatrixSyncer::AddRoom(const std::string& roomID) {
  if (roomID.empty() || roomID.size() > kMaxRoomIDBytes) return;
  std::unique_lock lock(mu_);
  if (auto it = rooms_.find(roomID); it != rooms_.end()) {
    roomsByAge_.erase(it->second);
    it->second = ++addCount_;
  } else {
    if (rooms_.size() >= kMaxWatchedRooms) {
      // This erase comes first because it takes the room ID from the age entry that the next line
      // removes.
      rooms_.erase(roomsByAge_.begin()->second);
      roomsByAge_.erase(roomsByAge_.begin());
    }
    rooms_.emplace(roomID, ++addCount_);
  }
  roomsByAge_.emplace(addCount_, roomID);
}

bool MatrixSyncer::shouldProcess(const std::string& roomID) const {
  if (config_.watchAll) return true;
  std::shared_lock lock(mu_);
  return rooms_.count(roomID) > 0;
}

bool MatrixSyncer::senderAllowed(const std::string& sender) const {
  return config_.allowedSenders.empty() || config_.allowedSenders.count(sender) > 0;
}

void MatrixSyncer::acceptInvites(const MatrixSyncResponse& answer, const char* logFormat) {
  for (const auto& roomID : answer.invite) {
    log(fmt::format(fmt::runtime(logFormat), roomID));
    if (auto err = config_.client->joinRoom(roomID)) {
      // A failed join leaves the room out of the watched set and does not keep the remaining
      // invites from being tried.
      log(fmt::format("matrix sync: join {} failed: {}", roomID, err.message()));
      continue;
    }
    AddRoom(roomID);
  }
}

void MatrixSyncer::deliver(const MatrixSyncResponse& answer) {
  for (const auto& room : answer.join) {
    if (!shouldProcess(room.roomID)) continue;
    for (const auto& event : room.timeline) {
      if (event.type != "m.room.message") continue;
      if (event.sender == mxid_) continue;
      if (!senderAllowed(event.sender)) {
        log("matrix sync: dropping message from unlisted sender " + event.sender);
        continue;
      }
      if (!event.content.is_object() && !event.content.is_null()) continue;
      std::string msgtype;
      std::string body;
      if (event.content.is_object() &&
          (readField(event.content, "msgtype", msgtype) || readField(event.content, "body", body))) {
        continue;
      }
      if (msgtype != "m.text" || body.empty()) continue;
      if (config_.maxAge.count() > 0 && event.originServerTs > 0) {
        const auto sent = std::chrono::system_clock::time_point(std::chrono::milliseconds(event.originServerTs));
        if (std::chrono::system_clock::now() - sent > config_.maxAge) {
          log(fmt::format("matrix sync: not acting on message {} from {} in {}: sent {} min ago, longer ago than the "
                          "maximum age",
                          event.eventID, event.sender, room.roomID,
                          std::chrono::duration_cast<std::chrono::minutes>(std::chrono::system_clock::now() - sent)
                              .count()));
          continue;
        }
      }
      if (config_.onEvent) {
        config_.onEvent(MatrixMessage{room.roomID, event.sender, body, event.eventID, event.originServerTs});
      } else if (config_.onMessage) {
        config_.onMessage(room.roomID, event.sender, body);
      }
    }
  }
}

bool MatrixSyncer::pauseBeforeRetry(std::stop_token stop) const {
  std::mutex waitMu;
  std::condition_variable_any waitCv;
  std::unique_lock lock(waitMu);
  // Wakes at once when `stop` is requested; nothing else notifies.
  return waitCv.wait_for(lock, stop, config_.retryDelay, [] { return false; }) || stop.stop_requested();
}

namespace {

// A refused token stays refused, wherever it is refused: retrying it every
// 5 seconds would only fill the log. The loop ends with this one error.
Error refusedToken(std::string_view step, const Error& cause) {
  return Error::wrap(std::string(step) + ": the homeserver refused the access token; the loop stops until it is "
                                         "replaced and the service restarted",
                     cause);
}

}  // namespace

Error MatrixSyncer::Run(std::stop_token stop) {
  const MatrixSyncClient& client = *config_.client;
  // A homeserver that cannot be reached at start is tried again like a
  // failed sync; only a refused token ends the loop.
  while (mxid_.empty()) {
    auto who = client.whoami();
    if (who) {
      mxid_ = *who;
      break;
    }
    if (who.error().is(std::errc::permission_denied)) return Error::wrap("whoami", who.error());
    log("matrix sync: whoami error: " + who.error().message() + " \u2014 retrying in 5s");
    if (pauseBeforeRetry(stop)) return {};
  }
  log("matrix sync: running as " + mxid_);
  if (config_.onIdentity) config_.onIdentity(mxid_);

  // Resumed from a kept position, the first answer delivers what was posted
  // while the loop was not running. A loop that watches only some rooms
  // still makes the initial sync to learn the rooms its account has joined,
  // but goes on from the kept position, not from that answer's.
  const std::string& kept = config_.since;
  if (!kept.empty()) log("matrix sync: resuming from the kept position");
  std::optional<MatrixSyncResponse> initial;
  while (!initial && (kept.empty() || !config_.watchAll)) {
    auto answer = client.sync(stop, "");
    if (answer) {
      initial = std::move(*answer);
      break;
    }
    if (answer.error().is(std::errc::permission_denied)) return refusedToken("initial sync", answer.error());
    log("matrix sync: initial sync error: " + answer.error().message() + " \u2014 retrying in 5s");
    if (pauseBeforeRetry(stop)) return {};
  }
  std::string position = kept;
  if (initial) {
    if (position.empty()) position = initial->nextBatch;
    if (!config_.watchAll) {
      for (const auto& room : initial->join) AddRoom(room.roomID);
    }
    acceptInvites(*initial, "matrix sync: accepting pending invite to {}");
    initial.reset();
    if (config_.onPosition) config_.onPosition(position);
    log("matrix sync: initial sync complete, entering loop");
  }

  bool fromKept = !kept.empty();  // no answer yet from the kept position
  while (!stop.stop_requested()) {
    auto answer = client.sync(stop, position);
    if (!answer && fromKept && refusedPosition(answer.error())) {
      // The homeserver no longer knows the kept position (it was reset, or
      // the position is not its own): start afresh, as a first start does.
      log("matrix sync: the kept position was refused (" + answer.error().message() + "); starting afresh");
      fromKept = false;
      auto fresh = client.sync(stop, "");
      if (fresh) {
        position = fresh->nextBatch;
        acceptInvites(*fresh, "matrix sync: accepting pending invite to {}");
        if (config_.onPosition) config_.onPosition(position);
        continue;
      }
      answer = std::move(fresh);
    }
    if (!answer) {
      if (answer.error().is(std::errc::permission_denied)) return refusedToken("sync", answer.error());
      log("matrix sync: sync error: " + answer.error().message() + " \u2014 retrying in 5s");
      if (pauseBeforeRetry(stop)) return {};
      continue;
    }
    fromKept = false;
    position = answer->nextBatch;
    acceptInvites(*answer, "matrix sync: accepting invite to {}");
    deliver(*answer);
    if (config_.onPosition) config_.onPosition(position);
  }
  return {};
}

}  // namespace tovan::matrix
