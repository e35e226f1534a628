// What a notification becomes on its WAKEUP line. The agent reads the output
// file line by line, so each notification must be exactly one line: a body
// with a raw carriage return or line feed is written in compact form when it
// is JSON (as "/pending" writes it) and as a JSON string otherwise; any other
// body stays byte for byte as it was received. The text a person wrote (an
// event's "comment", a request's "intent") reaches the agent without what
// the page does not show (removeHiddenText); a body that had such text is
// written compactly.
#pragma once

#include <string>
#include <string_view>

namespace tovan::agent {

std::string wakeupPayload(std::string_view body);

}  // namespace tovan::agent
