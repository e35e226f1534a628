// The sync loop's Client-Server API client: three requests (whoami, sync,
// join) and the reading of sync answers.
#include "matrix/sync_client.h"

#include <fmt/format.h>

#include "core/text.h"
#include "core/tunable.h"

namespace tovan::matrix {

using namespace std::chrono_literals;

// Talks to the homeserver for the sync loop and turns its JSON answers into plain structs. Each
// request goes through doRequest, which adds the token and maps HTTP failures to errors; sync then
// hands the body to parseSyncResponse, which walks rooms, timelines and events. The client holds
// no position: the caller passes the last next_batch back as `since`. Absent or null parts of an
// answer read as empty, while a part of the wrong type fails the whole answer, apart from the few
// event fields read leniently.
MatrixSyncTimers MatrixSyncTimers::defaults() {
  MatrixSyncTimers timers;
  timers.longPoll = tunableDuration("matrix_long_poll", 8000ms);
  timers.retry = tunableDuration("matrix_sync_retry", 5s);
  // This has to stay above the long poll: with the defaults, a sync held idle for 8 s leaves 22 s
  // for connecting and reading the answer.
  timers.request = tunableDuration("matrix_sync_timeout", 30s);
  return timers;
}

namespace {

// A member that must be an object (or null, read as empty).
Result<const Json*> objectMember(const Json& parent, const char* key, std::string_view what) {
  // There are three outcomes: an error for a member of the wrong type, a null pointer for one that
  // is absent or null, and otherwise a pointer into `parent`, valid only as long as that value is.
  // Callers must test for the error first and for null second.
  if (!parent.is_object()) return static_cast<const Json*>(nullptr);
  auto it = parent.find(key);
  if (it == parent.end() || it->is_null()) return static_cast<const Json*>(nullptr);
  if (auto err = requireObject(*it, what, false)) return err;
  return &*it;
}

// The content is moved out of the parsed answer, never copied: a copy
// recurses once per nesting level, and a homeserver can nest an event's
// content deeper than any stack.
Result<MatrixRoomEvent> parseEvent(Json& value) {
  MatrixRoomEvent event;
  if (auto err = requireObject(value, "matrixRoomEvent")) return err;
  // A null event yields an empty one instead of an error, so the timeline keeps one entry for each
  // element sent.
  if (value.is_null()) return event;
  if (auto err = readField(value, "type", event.type)) return err;
  if (auto err = readField(value, "sender", event.sender)) return err;
  if (auto it = value.find("content"); it != value.end()) event.content = std::move(*it);
  // Read leniently: the loop acts without them as before.
  if (auto it = value.find("event_id"); it != value.end() && it->is_string()) event.eventID = it->get<std::string>();
  // A timestamp sent as text or as a fraction is ignored and leaves 0, the value for "none".
  if (auto it = value.find("origin_server_ts"); it != value.end() && it->is_number_integer()) {
    event.originServerTs = it->get<int64_t>();
  }
  return event;
}

// Takes the value as mutable because parseEvent moves content out of it; afterwards the parsed
// answer is partly emptied and must not be read for those events again.
Result<MatrixJoinedRoom> parseJoinedRoom(const std::string& roomID, Json& value) {
  MatrixJoinedRoom room{roomID, {}};
  if (auto err = requireObject(value, "joinedRoom")) return err;
  auto timeline = objectMember(value, "timeline", "timeline");
  if (!timeline) return timeline.error();
  if (*timeline == nullptr) return room;
  // objectMember only gives const access, so the member is looked up again for moving from. The
  // check above proved that the key exists, so operator[] inserts nothing.
  Json& timelineValue = value["timeline"];
  auto events = timelineValue.find("events");
  if (events == timelineValue.end() || events->is_null()) return room;
  if (!events->is_array()) {
    return Error::make("json: cannot unmarshal " + std::string(events->type_name()) +
                       " into field \"events\" of type []matrixRoomEvent");
  }
  // One malformed event fails the room, and with it the whole answer, so the caller gets no
  // partial timeline with a position that would skip the rest.
  for (auto& e : *events) {
    auto event = parseEvent(e);
    if (!event) return event.error();
    room.timeline.push_back(std::move(*event));
  }
  return room;
}

}  // namespace

Result<MatrixSyncResponse> parseSyncResponse(std::string_view body) {
  auto doc = parseJson(body);
  if (!doc) return doc.error();
  if (auto err = requireObject(*doc, "matrixSyncResponse")) return err;
  MatrixSyncResponse answer;
  // A body of plain `null` parses to an empty answer here; it is sync that refuses it, for its
  // missing next_batch.
  if (doc->is_null()) return answer;
  if (auto err = readField(*doc, "next_batch", answer.nextBatch)) return err;
  auto rooms = objectMember(*doc, "rooms", "rooms");
  if (!rooms) return rooms.error();
  if (*rooms == nullptr) return answer;
  Json& roomsValue = (*doc)["rooms"];
  auto join = objectMember(roomsValue, "join", "map[string]joinedRoom");
  if (!join) return join.error();
  if (*join != nullptr) {
    // The loop is over mutable items because each room's events are moved out of the document.
    for (auto& [roomID, value] : roomsValue["join"].items()) {
      auto room = parseJoinedRoom(roomID, value);
      if (!room) return room.error();
      answer.join.push_back(std::move(*room));
    }
  }
  // Invited rooms are needed only by ID, so their values are neither checked nor kept.
  auto invite = objectMember(roomsValue, "invite", "map[string]json.RawMessage");
  if (!invite) return invite.error();
  if (*invite != nullptr) {
    for (const auto& entry : (*invite)->items()) answer.invite.push_back(entry.key());
  }
  return answer;
}

// The long poll is turned into text once, as the plain millisecond count the "timeout" parameter
// takes: 8000ms becomes "8000".
MatrixSyncClient::MatrixSyncClient(std::string homeserver, std::string token,
                                   std::shared_ptr<const HttpClient> http, std::chrono::milliseconds longPoll)
    : homeserver_(std::move(homeserver)),
      token_(std::move(token)),
      http_(std::move(http)),
      longPollMillis_(std::to_string(longPoll.count())) {}

Result<std::string> MatrixSyncClient::doRequest(std::string_view method, std::string_view path,
                                                const UrlQuery& query,
                                                const std::optional<std::string>& body) const {
  HttpRequest request;
  request.method = std::string(method);
  request.url = homeserver_ + std::string(path);
  // The question mark is added only when there is something to follow it, so whoami and join keep
  // a bare path.
  if (std::string encoded = encodeQuery(query); !encoded.empty()) request.url += "?" + encoded;
  request.headers.push_back({"Authorization", "Bearer " + token_});
  if (body) {
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = *body;
  }
  auto response = http_->send(request);
  if (!response) return response.error();
  if (response->status < 300) return std::move(response->body);
  // The message carries method, path, status and the answer's text, but not the query or the
  // Authorization header, so the token is not added to it from the request.
  std::string message =
      fmt::format("Matrix {} {}: HTTP {}: {}", method, path, response->status, trimSpace(response->body));
  // A refused token stays refused: the loop gives up on it rather than retry.
  if (response->status == 401 || response->status == 403) {
    return Error::system(std::make_error_code(std::errc::permission_denied), std::move(message));
  }
  return Error::make(std::move(message));
}

Result<MatrixSyncResponse> MatrixSyncClient::sync(std::stop_token, std::string_view since) const {
  UrlQuery query{{"timeout", {longPollMillis_}}};
  // An empty `since` is left out entirely, which asks the homeserver for an initial sync.
  if (!since.empty()) query["since"] = {std::string(since)};
  auto body = doRequest("GET", "/_matrix/client/v3/sync", query, std::nullopt);
  if (!body) return body.error();
  auto answer = parseSyncResponse(*body);
  if (!answer) return Error::wrap("parsing sync response", answer.error());
  // Without a position the next request would be a fresh initial sync, whose
  // timeline would then be delivered again: such an answer is a failure.
  if (answer->nextBatch.empty()) return Error::make("parsing sync response: no next_batch in the answer");
  return answer;
}

Error MatrixSyncClient::joinRoom(std::string_view roomID) const {
  // The ID is escaped as a single segment, so a "/" inside it cannot turn into a further path
  // level. The request has no parameters, yet sends "{}" so that the body is valid JSON.
  auto body = doRequest("POST", "/_matrix/client/v3/join/" + escapePathSegment(roomID), {}, std::string("{}"));
  return body ? Error() : body.error();
}

Result<std::string> MatrixSyncClient::whoami() const {
  auto body = doRequest("GET", "/_matrix/client/v3/account/whoami", {}, std::nullopt);
  if (!body) return body.error();
  auto doc = parseJson(*body);
  if (!doc) return doc.error();
  if (auto err = requireObject(*doc, "whoamiResponse")) return err;
  std::string userID;
  // A null answer passes the check above but has no members to read, so it ends as an empty user
  // ID and not as an error.
  if (doc->is_object()) {
    if (auto err = readField(*doc, "user_id", userID)) return err;
  }
  return userID;
}

std::shared_ptr<MatrixSyncClient> newMatrixSyncClient(std::string_view homeserverURL, std::string token,
                                                      const MatrixSyncTimers& timers) {
  while (!homeserverURL.empty() && homeserverURL.back() == '/') homeserverURL.remove_suffix(1);
  return std::make_shared<MatrixSyncClient>(std::string(homeserverURL), std::move(token),
                                            std::make_shared<const HttpClient>(timers.request, kMaxSyncAnswerBytes),
                                            timers.longPoll);
}

}  // namespace tovan::matrix
