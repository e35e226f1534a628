// The stand-in Matrix homeserver: routing by raw path segments (a room ID may
// hold escaped "/" or "?"), the room model and the held long poll.
#include "support/matrix_homeserver.h"

#include <httplib.h>

#include <algorithm>
#include <charconv>
#include <chrono>

namespace tovan::testing {
namespace {

using nlohmann::json;

// Keeps a small room model behind one mutex and answers Matrix client requests from it. handle()
// checks the token, takes the lock and picks a handler, which relies on that lock and must not
// take it again. Invitations and events are appended to one log; a sync token is "s" plus a
// position in it, so entries must not be removed or reordered. One condition variable links both
// sides: new events wake held syncs, and arriving syncs wake tests in waitForSyncs().
constexpr std::string_view kPrefix = "/_matrix/client/v3/";

StandInResponse answer(int status, const json& body) {
  return StandInResponse{status, {{"Content-Type", "application/json"}}, body.dump()};
}

StandInResponse matrixError(int status, const std::string& errcode, const std::string& error) {
  return answer(status, json{{"errcode", errcode}, {"error", error}});
}

// Splits before decoding, so an escaped slash stays inside its segment: "rooms/!a%2Fb/messages"
// gives three segments, the second "!a/b". The false argument keeps '+' as it is, since in a path
// it does not stand for a space.
std::vector<std::string> rawSegments(std::string_view path) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    out.push_back(httplib::detail::decode_url(std::string(path.substr(start, slash - start)), false));
    start = slash + 1;
  }
  return out;
}

std::multimap<std::string, std::string> queryOf(const RecordedRequest& r) {
  std::multimap<std::string, std::string> params;
  httplib::detail::parse_query_text(r.query, params);
  return params;
}

std::optional<int64_t> parseInteger(const std::string& text) {
  int64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// The false argument turns a parse error into a discarded value instead of an exception.
bool isJsonObject(const std::string& body) {
  auto doc = json::parse(body, nullptr, false);
  return !doc.is_discarded() && doc.is_object();
}

int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

StandInHomeserver::StandInHomeserver(std::string userID, std::string token)
    : userID_(std::move(userID)), token_(std::move(token)) {
  // Registered for every method so that handle() can answer 405 itself when the path is known but
  // the method is wrong.
  server_.onPrefix("*", std::string(kPrefix), [this](const RecordedRequest& r) { return handle(r); });
}

// Held syncs sleep on changed_, and a Hang has no deadline, so they are woken before the server is
// stopped. closing_ is set under the lock; otherwise a waiter could test it, miss the notification
// and go on sleeping.
StandInHomeserver::~StandInHomeserver() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closing_ = true;
  }
  changed_.notify_all();
  server_.stop();
}

void StandInHomeserver::start() { server_.start(); }

void StandInHomeserver::start(int port) { server_.start(port); }

// Writes no log entry: an initial sync lists the room at once, a later one when the room has an
// event at or after its token.
void StandInHomeserver::addJoinedRoom(const std::string& roomID) {
  std::lock_guard<std::mutex> lock(mu_);
  joined_.insert(roomID);
}

void StandInHomeserver::invite(const std::string& roomID) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The size before the push is the index the new entry gets. A second invitation to the room
    // overwrites the position, so a sync already past the first one reports it again.
    invites_[roomID] = log_.size();
    // Has no event_id, which is how syncBody() and handleMessages() tell it from a room event and
    // leave it out.
    log_.push_back(Stored{roomID, json{{"type", "m.room.member"}, {"content", {{"membership", "invite"}}}}});
  }
  changed_.notify_all();
}

void StandInHomeserver::refuseJoin(const std::string& roomID) {
  std::lock_guard<std::mutex> lock(mu_);
  refused_.insert(roomID);
}

void StandInHomeserver::addAlias(const std::string& alias, const std::string& roomID) {
  std::lock_guard<std::mutex> lock(mu_);
  aliases_[alias] = roomID;
}

// The log position gives the event its ID, and invitations take positions too: after one
// invitation in an empty log the first event is "$event1". The room need not be joined for the
// event to be stored.
std::string StandInHomeserver::postEvent(const std::string& roomID, const std::string& sender,
                                         const std::string& type, const json& content, int64_t originServerTs) {
  std::string eventID;
  {
    std::lock_guard<std::mutex> lock(mu_);
    eventID = "$event" + std::to_string(log_.size());
    json event{{"event_id", eventID},
               {"room_id", roomID},
               {"sender", sender},
               {"type", type},
               {"origin_server_ts", originServerTs != 0 ? originServerTs : nowMillis()},
               {"content", content}};
    log_.push_back(Stored{roomID, std::move(event)});
  }
  // Waiters with different conditions share this variable, so waking a single one could pick a
  // waitForSyncs() call and leave the sync asleep.
  changed_.notify_all();
  return eventID;
}

std::string StandInHomeserver::postText(const std::string& roomID, const std::string& sender,
                                        const std::string& body, const std::string& msgtype) {
  return postEvent(roomID, sender, "m.room.message", json{{"msgtype", msgtype}, {"body", body}});
}

void StandInHomeserver::failNextSyncs(SyncFault fault, int count) {
  std::lock_guard<std::mutex> lock(mu_);
  for (int i = 0; i < count; ++i) faults_.push_back(fault);
}

// The flag stays set, so a Hang scripted after this call is answered 504 without a wait.
void StandInHomeserver::releaseHangs() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    hangsReleased_ = true;
  }
  changed_.notify_all();
}

std::vector<RecordedRequest> StandInHomeserver::syncRequests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return syncs_;
}

// `n` counts all syncs since construction, not new ones. On time-out the shorter list is returned,
// so the caller has to check its size.
std::vector<RecordedRequest> StandInHomeserver::waitForSyncs(size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(mu_);
  changed_.wait_for(lock, timeout, [&] { return syncs_.size() >= n || closing_; });
  return syncs_;
}

std::set<std::string> StandInHomeserver::joinedRooms() const {
  std::lock_guard<std::mutex> lock(mu_);
  return joined_;
}

StandInResponse StandInHomeserver::handle(const RecordedRequest& r) {
  const std::string auth = r.header("Authorization");
  // The token is checked before routing, so an unknown path without a token gets 401, not 404.
  if (auth.empty()) return matrixError(401, "M_MISSING_TOKEN", "Missing access token");
  if (auth != "Bearer " + token_) return matrixError(401, "M_UNKNOWN_TOKEN", "Invalid access token passed.");

  auto segments = rawSegments(std::string_view(r.rawPath).substr(kPrefix.size()));
  // handleSync() receives this lock because its waits must release it; otherwise no other request
  // or test call could change the model while a sync is held.
  std::unique_lock<std::mutex> lock(mu_);
  if (segments.size() == 2 && segments[0] == "account" && segments[1] == "whoami") {
    if (r.method != "GET") return matrixError(405, "M_UNRECOGNIZED", "Unrecognized request");
    return answer(200, json{{"user_id", userID_}, {"device_id", "STANDIN"}});
  }
  if (segments.size() == 1 && segments[0] == "sync") {
    if (r.method != "GET") return matrixError(405, "M_UNRECOGNIZED", "Unrecognized request");
    return handleSync(r, lock);
  }
  if (segments.size() == 2 && segments[0] == "join") {
    if (r.method != "POST") return matrixError(405, "M_UNRECOGNIZED", "Unrecognized request");
    return handleJoin(segments[1], r.body);
  }
  if (segments.size() == 5 && segments[0] == "rooms" && segments[2] == "send") {
    if (r.method != "PUT") return matrixError(405, "M_UNRECOGNIZED", "Unrecognized request");
    return handleSend(segments[1], segments[3], segments[4], r.body);
  }
  if (segments.size() == 3 && segments[0] == "rooms" && segments[2] == "messages") {
    if (r.method != "GET") return matrixError(405, "M_UNRECOGNIZED", "Unrecognized request");
    return handleMessages(segments[1], r);
  }
  if (segments.size() == 3 && segments[0] == "directory" && segments[1] == "room") {
    if (r.method != "GET") return matrixError(405, "M_UNRECOGNIZED", "Unrecognized request");
    const std::string& alias = segments[2];
    if (alias.empty() || alias[0] != '#') return matrixError(400, "M_INVALID_PARAM", "Room alias invalid");
    auto it = aliases_.find(alias);
    if (it == aliases_.end()) return matrixError(404, "M_NOT_FOUND", "Room alias " + alias + " not found");
    return answer(200, json{{"room_id", it->second}, {"servers", json::array({"stand-in"})}});
  }
  return matrixError(404, "M_UNRECOGNIZED", "Unrecognized request");
}

// Decides whether a held sync may end. Events in rooms that are not joined do not count, and an
// invitation counts at its latest position.
bool StandInHomeserver::somethingSince(size_t from) const {
  for (size_t i = from; i < log_.size(); ++i) {
    const auto& roomID = log_[i].roomID;
    if (joined_.count(roomID) > 0) return true;
    auto inv = invites_.find(roomID);
    if (inv != invites_.end() && inv->second == i) return true;
  }
  return false;
}

json StandInHomeserver::syncBody(size_t from, bool initial) const {
  json join = json::object();
  for (const auto& roomID : joined_) {
    json events = json::array();
    for (size_t i = from; i < log_.size(); ++i) {
      if (log_[i].roomID == roomID && log_[i].event.contains("event_id")) events.push_back(log_[i].event);
    }
    if (initial || !events.empty()) {
      join[roomID] = json{{"timeline", {{"events", events}, {"limited", false}}}, {"state", {{"events", json::array()}}}};
    }
  }
  json invite = json::object();
  for (const auto& [roomID, position] : invites_) {
    if (initial || position >= from) {
      invite[roomID] = json{{"invite_state", {{"events", json::array()}}}};
    }
  }
  // The log's size is the position the next entry will take. With three entries the token is "s3",
  // and a sync from there starts at index 3, just after the last entry considered here.
  return json{{"next_batch", "s" + std::to_string(log_.size())},
              {"rooms", {{"join", join}, {"invite", invite}, {"leave", json::object()}}},
              {"account_data", {{"events", json::array()}}}};
}

StandInResponse StandInHomeserver::handleSync(const RecordedRequest& r, std::unique_lock<std::mutex>& lock) {
  // Recorded before any check, so a request refused with 400 counts for waitForSyncs() as well.
  syncs_.push_back(r);
  changed_.notify_all();

  auto params = queryOf(r);
  int64_t timeoutMs = 0;
  if (auto it = params.find("timeout"); it != params.end()) {
    auto value = parseInteger(it->second);
    if (!value || *value < 0) return matrixError(400, "M_INVALID_PARAM", "Query parameter \"timeout\" must be an integer");
    timeoutMs = *value;
  }
  std::optional<size_t> from;
  if (auto it = params.find("since"); it != params.end()) {
    // "s12" gives 12; "s", "12" and "s-1" are refused. A position equal to the log's size is
    // valid, because a client that has caught up holds it.
    auto value = it->second.size() > 1 && it->second[0] == 's' ? parseInteger(it->second.substr(1)) : std::nullopt;
    if (!value || *value < 0 || static_cast<size_t>(*value) > log_.size()) {
      return matrixError(400, "M_INVALID_PARAM", "Invalid stream token");
    }
    from = static_cast<size_t>(*value);
  }

  if (!faults_.empty()) {
    SyncFault fault = faults_.front();
    // Removed before the switch because Hang gives up the lock while it waits, and another sync
    // could otherwise take the same fault. Malformed requests have returned by now and use none
    // up.
    faults_.pop_front();
    switch (fault) {
      case SyncFault::Status502:
        return StandInResponse{502, {{"Content-Type", "text/html"}}, "<html>502 Bad Gateway</html>\n"};
      case SyncFault::TokenRevoked:
        return matrixError(401, "M_UNKNOWN_TOKEN", "Invalid access token passed.");
      case SyncFault::Garbage:
        return StandInResponse{200, {{"Content-Type", "application/json"}}, "{\"next_batch\": [not json"};
      case SyncFault::CutShort: {
        // The log is unchanged, so a retry with the same `since` can still get the events in full.
        StandInResponse cut = answer(200, syncBody(from.value_or(0), !from));
        cut.body.resize(cut.body.size() / 2);
        cut.cutShort = true;
        return cut;
      }
      case SyncFault::Hang:
        changed_.wait(lock, [&] { return hangsReleased_ || closing_; });
        return matrixError(504, "M_UNKNOWN", "gateway time-out");
      case SyncFault::NoNextBatch: {
        json body = syncBody(from.value_or(0), !from);
        body.erase("next_batch");
        return answer(200, body);
      }
      case SyncFault::Huge: {
        std::string body = R"({"next_batch":"s)" + std::to_string(log_.size()) + R"(","padding":")";
        body.append(kHugeSyncBytes, 'x');
        body += "\"}";
        return StandInResponse{200, {{"Content-Type", "application/json"}}, std::move(body)};
      }
      case SyncFault::DeepContent: {
        // Built as text: the test process must not build (or copy) such a value either.
        std::string deep;
        // Each level takes five characters to open and one to close, and the innermost value one
        // more: 200000 * 6 + 1 = 1200001, within the 1200002 reserved.
        deep.reserve(kDeepContentLevels * 6 + 2);
        for (size_t i = 0; i < kDeepContentLevels; ++i) deep += "{\"a\":";
        deep += "1";
        deep.append(kDeepContentLevels, '}');
        const std::string roomID = joined_.empty() ? "!none:example.org" : *joined_.begin();
        json body = syncBody(from.value_or(0), !from);
        // operator[] creates the room's entry when a later sync without new events left it out;
        // the array added next gives the text search below something to find.
        json& timeline = body["rooms"]["join"][roomID]["timeline"];
        if (!timeline.contains("events")) timeline["events"] = json::array();
        std::string text = body.dump();
        const std::string opening = "\"timeline\":{\"events\":[";
        // Relies on dump() writing no spaces and on nlohmann's default object sorting its keys,
        // which puts "events" first in the timeline.
        size_t at = text.find(opening, text.find("\"" + roomID + "\":")) + opening.size();
        const std::string event = R"({"type":"m.room.message","sender":")" + std::string(kDeepSender) +
                                  R"(","content":)" + deep + "}";
        // The event goes to the front of the array. An empty array gets no comma, which would make
        // the JSON invalid.
        text.insert(at, text[at] == ']' ? event : event + ",");
        return StandInResponse{200, {{"Content-Type", "application/json"}}, std::move(text)};
      }
    }
  }

  if (!from) return answer(200, syncBody(0, true));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // The condition is tested before sleeping, so news already past the token is answered at once.
  // When the deadline passes, the answer is still 200, without events but with a token to go on
  // from.
  changed_.wait_until(lock, deadline, [&] { return closing_ || somethingSince(*from); });
  return answer(200, syncBody(*from, false));
}

StandInResponse StandInHomeserver::handleJoin(const std::string& target, const std::string& body) {
  if (!isJsonObject(body)) return matrixError(400, "M_NOT_JSON", "Content not JSON.");
  std::string roomID = target;
  if (!target.empty() && target[0] == '#') {
    auto it = aliases_.find(target);
    if (it == aliases_.end()) return matrixError(404, "M_NOT_FOUND", "Room alias " + target + " not found");
    roomID = it->second;
  } else if (target.empty() || target[0] != '!') {
    return matrixError(400, "M_INVALID_PARAM", target + " was not legal room ID or room alias");
  }
  // An alias has been resolved by now, so both sets are searched by room ID. A refusal wins even
  // over an earlier join; otherwise joining again answers 200.
  if (refused_.count(roomID) > 0 || (invites_.count(roomID) == 0 && joined_.count(roomID) == 0)) {
    return matrixError(403, "M_FORBIDDEN", "You are not invited to this room.");
  }
  invites_.erase(roomID);
  joined_.insert(roomID);
  return answer(200, json{{"room_id", roomID}});
}

StandInResponse StandInHomeserver::handleSend(const std::string& roomID, const std::string& type,
                                              const std::string& txnID, const std::string& body) {
  if (roomID.empty() || roomID[0] != '!') return matrixError(400, "M_INVALID_PARAM", "Expected room ID, got " + roomID);
  if (!isJsonObject(body)) return matrixError(400, "M_NOT_JSON", "Content not JSON.");
  if (joined_.count(roomID) == 0) {
    return matrixError(403, "M_FORBIDDEN", "User " + userID_ + " not in room " + roomID);
  }
  // A client may resend with the same transaction ID when an answer was lost, so a repeat returns
  // the first event's ID and logs nothing. The ID alone is the key: room, type and content are not
  // compared.
  if (auto it = transactions_.find(txnID); it != transactions_.end()) {
    return answer(200, json{{"event_id", it->second}});
  }
  std::string eventID = "$event" + std::to_string(log_.size());
  // The account's own message enters the log like others, so later syncs return it too. Parsing
  // cannot fail here, as isJsonObject() accepted the same text.
  log_.push_back(Stored{roomID, json{{"event_id", eventID},
                                     {"room_id", roomID},
                                     {"sender", userID_},
                                     {"type", type},
                                     {"origin_server_ts", nowMillis()},
                                     {"content", json::parse(body)}}});
  transactions_[txnID] = eventID;
  changed_.notify_all();
  return answer(200, json{{"event_id", eventID}});
}

StandInResponse StandInHomeserver::handleMessages(const std::string& roomID, const RecordedRequest& r) {
  if (roomID.empty() || roomID[0] != '!') return matrixError(400, "M_INVALID_PARAM", "Expected room ID, got " + roomID);
  auto params = queryOf(r);
  auto dir = params.find("dir");
  if (dir == params.end()) return matrixError(400, "M_MISSING_PARAM", "Missing string query parameter 'dir'");
  if (dir->second != "b" && dir->second != "f") {
    return matrixError(400, "M_INVALID_PARAM", "Query parameter 'dir' must be one of ['b', 'f']");
  }
  int64_t limit = 10;
  if (auto it = params.find("limit"); it != params.end()) {
    auto value = parseInteger(it->second);
    if (!value) return matrixError(400, "M_INVALID_PARAM", "Query parameter 'limit' must be an integer");
    if (*value < 0) return matrixError(400, "M_INVALID_PARAM", "Query parameter 'limit' must be a positive integer");
    limit = *value;
  }
  if (joined_.count(roomID) == 0) {
    return matrixError(403, "M_FORBIDDEN", "User " + userID_ + " not in room " + roomID);
  }
  json chunk = json::array();
  // The pointers stay valid because handle() holds the lock, so nothing can append to log_
  // meanwhile.
  std::vector<const json*> events;
  for (const auto& stored : log_) {
    if (stored.roomID == roomID && stored.event.contains("event_id")) events.push_back(&stored.event);
  }
  // For events 1, 2, 3 and limit 2, "b" gives 3, 2 and "f" gives 1, 2.
  if (dir->second == "b") std::reverse(events.begin(), events.end());
  for (const json* e : events) {
    if (static_cast<int64_t>(chunk.size()) >= limit) break;
    chunk.push_back(*e);
  }
  // Both tokens are constants and no start position is read from the query, so each call begins
  // again at the newest or oldest event.
  return answer(200, json{{"chunk", chunk}, {"start", "t0"}, {"end", "t1"}});
}

}  // namespace tovan::testing
