// The one-shot room requests of `matrix-send` and `matrix-read`: one message
// sent, the latest messages read, each with a 15-second limit. A room alias
// ("#name:server") is first resolved to its room ID through the room
// directory, because the homeserver takes only room IDs in room paths.
#pragma once

#include <chrono>
#include <ostream>
#include <string>

#include "core/error.h"
#include "core/http_client.h"
#include "core/result.h"

namespace tovan::matrix {

// The limit of each one-shot request (15 s; TOVAN_TEST_MATRIX_TIMEOUT).
std::chrono::milliseconds matrixOneShotTimeout();

// The room ID for `room`: itself unless it begins with "#", else the
// directory's answer. Failures name the alias:
// `resolving room alias "#a:x": Matrix returned HTTP 404: ...`.
Result<std::string> resolveRoom(const HttpClient& http, const std::string& homeserver, const std::string& token,
                                const std::string& room);

// Sends one m.text message and prints the new event's ID on one line.
Error matrixSendMessage(const std::string& homeserver, const std::string& token, const std::string& room,
                        const std::string& body, std::ostream& out);

// Prints the latest `limit` events' messages oldest first as
// "[HH:MM:SS] sender: body" (local time). Every further line of a message
// is indented by four spaces, so only a message's first line starts with
// "[" at the beginning of a line.
Error matrixGetMessages(const std::string& homeserver, const std::string& token, const std::string& room,
                        int limit, std::ostream& out);

}  // namespace tovan::matrix
