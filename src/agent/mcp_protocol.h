// The Model Context Protocol server of `agent mcp`: JSON-RPC 2.0 messages,
// one a line, answered one at a time. It negotiates the protocol version,
// lists the tools and calls them through a Toolbox (mcp_tools.h); it never
// writes anything but protocol messages.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.h"

namespace tovan::agent {

class Toolbox;

// The protocol versions this server speaks, newest first.
inline constexpr const char* kMcpProtocolVersions[] = {"2025-11-25", "2025-06-18"};

class McpServer {
 public:
  McpServer(Toolbox& tools, std::string serverVersion);

  // The answer to one line of input, or nullopt when it needs none (a
  // notification, a response, an empty line).
  std::optional<std::string> handleLine(std::string_view line);

  // Reads lines from `inFd` until its end and writes each answer, followed
  // by a line feed, to `outFd`. While a call waits (wakeup_wait), pings are
  // answered at once, a cancellation of that call ends it without an
  // answer, and other messages wait their turn.
  void serve(int inFd, int outFd);

  // The version agreed at initialize ("" before).
  const std::string& protocolVersion() const { return protocolVersion_; }

 private:
  OrderedJson handleRequest(const std::string& method, const Json& params, const Json& id);
  // Reads what has arrived without blocking (blocking when `block`); false at
  // the end of input.
  bool readInput(bool block);
  // Whether the request `id` has been cancelled, answering pings meanwhile.
  bool cancelledWhileWaiting(const Json& id);
  OrderedJson initialize(const Json& params);
  OrderedJson callTool(const Json& params, const Json& id);

  Toolbox& tools_;
  const std::string serverVersion_;
  std::string protocolVersion_;

  // Serving state: the descriptors, bytes of a line not yet ended, whole
  // lines not yet handled, and whether the call in progress was cancelled.
  int inFd_ = -1;
  int outFd_ = -1;
  bool inputEnded_ = false;
  bool skipping_ = false;
  std::string partial_;
  std::deque<std::string> lines_;
  bool cancelled_ = false;
};

// JSON-RPC error codes.
enum class RpcError : int {
  ParseError = -32700,
  InvalidRequest = -32600,
  MethodNotFound = -32601,
  InvalidParams = -32602,
  InternalError = -32603,
};

}  // namespace tovan::agent
