// Sending to and reading from one room with the Client-Server API.
#include "matrix/room_api.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "core/json.h"
#include "core/quote.h"
#include "core/time.h"
#include "core/text.h"
#include "core/tunable.h"
#include "core/url_escape.h"
#include "matrix/message_lines.h"

namespace tovan::matrix {

using namespace std::chrono_literals;

// Sends one message to a room or reads its latest ones, over an HTTP client built for that call.
// Both entry points first turn the room into a room ID with resolveRoom and then make their own
// request, so an alias costs one request more. All requests pass through exchange, which checks
// the token, adds the authorization header and turns a status of 300 or more into an error. When
// reading, parseChunk takes the answer apart, and the events are put in order, filtered and
// formatted before anything is printed.
std::chrono::milliseconds matrixOneShotTimeout() { return tunableDuration("matrix_timeout", 15s); }

namespace {

std::string baseURL(std::string_view homeserver) {
  while (!homeserver.empty() && homeserver.back() == '/') homeserver.remove_suffix(1);
  return std::string(homeserver);
}

// A token is sent as a header value; a line break in it could add header
// lines of its own, so such a token is refused before anything is sent.
Error checkToken(const std::string& token) {
  // The length 3 is needed because the literal contains a NUL: without it the set would end after
  // CR and LF, and a NUL in the token would go unnoticed.
  if (token.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
    return Error::make("the Matrix token holds a line break or NUL character");
  }
  return {};
}

// Works on its own copy of the request, since it puts the token's header in front of those the
// caller set.
Result<std::string> exchange(const HttpClient& http, HttpRequest request, const std::string& token) {
  if (auto err = checkToken(token)) return err;
  request.headers.insert(request.headers.begin(), HttpHeader{"Authorization", "Bearer " + token});
  auto response = http.send(request);
  if (!response) return response.error();
  // A redirect status that gets this far is an error as well; its body is not handed on as an
  // answer.
  if (response->status >= 300) {
    return Error::make(fmt::format("Matrix returned HTTP {}: {}", response->status, trimSpace(response->body)));
  }
  return std::move(response->body);
}

// Only the room ID is escaped. The rest is appended as it stands, so it must bring its leading
// slash and be escaped already.
std::string roomURL(const std::string& base, const std::string& roomID, std::string_view rest) {
  return base + "/_matrix/client/v3/rooms/" + escapePathSegment(roomID) + std::string(rest);
}

std::string clockTime(int64_t millis) {
  int64_t seconds = millis / 1000;
  int64_t rest = millis % 1000;
  // Division rounds toward zero, so a time before 1970 leaves a negative remainder. Borrowing a
  // second brings it back to 0 to 999: -1500 splits into -1 and -500, which become -2 seconds and
  // 500 milliseconds.
  if (rest < 0) {
    seconds -= 1;
    rest += 1000;
  }
  // The remainder is passed on in nanoseconds, at most 999,000,000, which fits the 32-bit integer.
  Time::Civil c = Time::fromUnix(seconds, static_cast<int32_t>(rest * 1000000), 0).local().civil();
  return fmt::format("{:02}:{:02}:{:02}", c.hour, c.minute, c.second);
}

struct ChunkEvent {
  std::string sender;
  std::string type;
  int64_t originServerTs = 0;
  Json content;
  // Tells an absent content from a null one, which look alike in the field above: an event without
  // content is left out, one with null content is printed with an empty body.
  bool hasContent = false;
};

// A null document and a missing or null "chunk" read as no events. One malformed event, in
// contrast, fails the whole answer.
Result<std::vector<ChunkEvent>> parseChunk(std::string_view body) {
  auto doc = parseJson(body);
  if (!doc) return doc.error();
  if (auto err = requireObject(*doc, "messagesResponse")) return err;
  std::vector<ChunkEvent> events;
  if (doc->is_null()) return events;
  auto chunk = doc->find("chunk");
  if (chunk == doc->end() || chunk->is_null()) return events;
  if (!chunk->is_array()) {
    return Error::make("json: cannot unmarshal " + std::string(chunk->type_name()) +
                       " into field \"chunk\" of type []matrixEvent");
  }
  for (auto& item : *chunk) {
    if (auto err = requireObject(item, "matrixEvent")) return err;
    ChunkEvent event;
    // An item that gets here without being an object keeps the default fields, and its empty type
    // makes matrixGetMessages skip it.
    if (item.is_object()) {
      if (auto err = readField(item, "sender", event.sender)) return err;
      if (auto err = readField(item, "type", event.type)) return err;
      if (auto err = readField(item, "origin_server_ts", event.originServerTs)) return err;
      if (auto it = item.find("content"); it != item.end()) {
        event.content = std::move(*it);  // never copied: a copy recurses once per nesting level
        event.hasContent = true;
      }
    }
    events.push_back(std::move(event));
  }
  return events;
}

// The body of a message content, or nothing when the content does not read
// as an object with a text "body" (null reads as an empty body).
std::optional<std::string> messageBody(const ChunkEvent& event) {
  if (!event.hasContent) return std::nullopt;
  if (event.content.is_null()) return std::string();
  if (!event.content.is_object()) return std::nullopt;
  std::string body;
  // A body of the wrong type drops this one event and lets the other messages be printed.
  if (readField(event.content, "body", body)) return std::nullopt;
  return body;
}

}  // namespace

Result<std::string> resolveRoom(const HttpClient& http, const std::string& homeserver, const std::string& token,
                                const std::string& room) {
  // Only a leading "#" leads to a request; any other value, even an empty one, comes back
  // unchanged.
  if (room.empty() || room[0] != '#') return room;
  auto fail = [&](const Error& cause) { return Error::wrap("resolving room alias " + quote(room), cause); };
  HttpRequest request{"GET", baseURL(homeserver) + "/_matrix/client/v3/directory/room/" + escapePathSegment(room),
                      {}, ""};
  auto body = exchange(http, std::move(request), token);
  if (!body) return fail(body.error());
  auto doc = parseJson(*body);
  if (!doc) return fail(Error::wrap("parsing response", doc.error()));
  std::string roomID;
  if (doc->is_object()) {
    if (auto err = readField(*doc, "room_id", roomID)) return fail(Error::wrap("parsing response", err));
  }
  // Without this check an empty ID would leave an empty segment in the room path. It also catches
  // an answer that is not an object.
  if (roomID.empty()) return fail(Error::make("the answer names no room ID"));
  return roomID;
}

Error matrixSendMessage(const std::string& homeserver, const std::string& token, const std::string& room,
                        const std::string& body, std::ostream& out) {
  HttpClient http(matrixOneShotTimeout());
  auto roomID = resolveRoom(http, homeserver, token, room);
  if (!roomID) return roomID.error();
  // A homeserver takes a repeated transaction ID for a resend of the same message, so each call
  // derives a new one from the clock.
  const auto txnID = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  OrderedJson message;
  message["body"] = body;
  message["msgtype"] = "m.text";
  HttpRequest request{"PUT",
                      roomURL(baseURL(homeserver), *roomID, "/send/m.room.message/" + std::to_string(txnID)),
                      {{"Content-Type", "application/json"}},
                      toJson(message)};
  auto answer = exchange(http, std::move(request), token);
  if (!answer) return answer.error();
  auto doc = parseJson(*answer);
  if (!doc) return Error::wrap("parsing response", doc.error());
  std::string eventID;
  if (auto err = requireObject(*doc, "sendResponse")) return Error::wrap("parsing response", err);
  if (doc->is_object()) {
    if (auto err = readField(*doc, "event_id", eventID)) return Error::wrap("parsing response", err);
  }
  out << eventID << "\n" << std::flush;
  return {};
}

Error matrixGetMessages(const std::string& homeserver, const std::string& token, const std::string& room,
                        int limit, std::ostream& out) {
  HttpClient http(matrixOneShotTimeout());
  auto roomID = resolveRoom(http, homeserver, token, room);
  if (!roomID) return roomID.error();
  HttpRequest request{"GET", roomURL(baseURL(homeserver), *roomID, fmt::format("/messages?dir=b&limit={}", limit)),
                      {}, ""};
  auto answer = exchange(http, std::move(request), token);
  if (!answer) return answer.error();
  auto events = parseChunk(*answer);
  if (!events) return Error::wrap("parsing response", events.error());
  // With dir=b the homeserver answers newest first; printing needs the opposite order.
  std::reverse(events->begin(), events->end());
  std::string text;
  for (const auto& event : *events) {
    // Other events, such as joins, have already counted toward the limit, so fewer than `limit`
    // messages may be printed.
    if (event.type != "m.room.message") continue;
    auto body = messageBody(event);
    if (!body) continue;
    text += fmt::format("[{}] {}: {}\n", clockTime(event.originServerTs), indentContinuationLines(event.sender),
                        indentContinuationLines(*body));
  }
  out << text << std::flush;
  return {};
}

}  // namespace tovan::matrix
