// StandInHomeserver: a Matrix homeserver on 127.0.0.1 for tests, speaking
// the Client-Server API's wire format for the requests the program sends:
// whoami, sync (long poll held until something new arrives or the asked
// time-out ends), join, send, messages and room-alias lookup. It keeps a
// small model (one account, rooms it has joined or is invited to, one event
// log whose positions are the sync tokens) and refuses what a real server
// refuses: missing or unknown tokens (401), a room alias where only a room ID
// is accepted (400), bodies that are no JSON object (400), joining a room
// without an invitation (403), sending to or reading a room it has not
// joined (403), a malformed "since" or "timeout" (400). Failures of sync can
// be scripted (status, garbage, an answer cut off, a hang).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/stand_in_server.h"

namespace tovan::testing {

class StandInHomeserver {
 public:
  // The account that `token` authenticates.
  StandInHomeserver(std::string userID, std::string token);
  ~StandInHomeserver();  // ends held syncs, then stops the server
  StandInHomeserver(const StandInHomeserver&) = delete;
  StandInHomeserver& operator=(const StandInHomeserver&) = delete;

  void start();
  void start(int port);  // on a chosen port (see StandInServer::start)
  std::string baseURL() const { return server_.baseURL(); }
  const std::string& userID() const { return userID_; }
  StandInServer& server() { return server_; }

  // The model. Events get increasing positions; a sync from position p
  // answers the events at p and later of the rooms joined at that moment.
  void addJoinedRoom(const std::string& roomID);
  void invite(const std::string& roomID);  // a pending invitation, listed until joined
  void refuseJoin(const std::string& roomID);  // a join of it answers 403
  void addAlias(const std::string& alias, const std::string& roomID);
  // An event in a room; returns its event ID. `content` is sent as given.
  std::string postEvent(const std::string& roomID, const std::string& sender, const std::string& type,
                        const nlohmann::json& content, int64_t originServerTs = 0);
  std::string postText(const std::string& roomID, const std::string& sender, const std::string& body,
                       const std::string& msgtype = "m.text");

  // Scripted sync failures, each used by one sync request in order. The
  // hostile ones: NoNextBatch answers the true answer without "next_batch";
  // Huge answers kHugeSyncBytes of valid JSON; DeepContent adds, to the
  // true answer, a message event (sender kDeepSender) in the first joined
  // room whose content is nested kDeepContentLevels deep.
  // TokenRevoked answers 401 M_UNKNOWN_TOKEN, as for a token revoked meanwhile.
  enum class SyncFault { Status502, Garbage, CutShort, Hang, NoNextBatch, Huge, DeepContent, TokenRevoked };
  static constexpr size_t kHugeSyncBytes = 40u << 20;
  static constexpr size_t kDeepContentLevels = 200000;
  static constexpr const char* kDeepSender = "@deep:example.org";
  void failNextSyncs(SyncFault fault, int count = 1);
  void releaseHangs();  // held "Hang" syncs answer 504

  // Sync requests received so far (recorded on arrival).
  std::vector<RecordedRequest> syncRequests() const;
  // Waits until at least n sync requests have arrived.
  std::vector<RecordedRequest> waitForSyncs(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Rooms the account has joined.
  std::set<std::string> joinedRooms() const;

 private:
  struct Stored {
    std::string roomID;
    nlohmann::json event;
  };

  StandInResponse handle(const RecordedRequest& request);
  StandInResponse handleSync(const RecordedRequest& request, std::unique_lock<std::mutex>& lock);
  StandInResponse handleJoin(const std::string& target, const std::string& body);
  StandInResponse handleSend(const std::string& roomID, const std::string& type, const std::string& txnID,
                             const std::string& body);
  StandInResponse handleMessages(const std::string& roomID, const RecordedRequest& request);
  nlohmann::json syncBody(size_t from, bool initial) const;
  bool somethingSince(size_t from) const;

  std::string userID_;
  std::string token_;

  mutable std::mutex mu_;
  std::condition_variable changed_;
  bool closing_ = false;
  bool hangsReleased_ = false;
  std::set<std::string> joined_;
  std::map<std::string, size_t> invites_;  // room ID -> position of the invitation
  std::set<std::string> refused_;
  std::map<std::string, std::string> aliases_;
  std::map<std::string, std::string> transactions_;  // txn ID -> event ID
  std::vector<Stored> log_;
  std::deque<SyncFault> faults_;
  std::vector<RecordedRequest> syncs_;

  StandInServer server_;  // last: stopped first when the object goes away
};

}  // namespace tovan::testing
