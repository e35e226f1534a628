// JSON-RPC framing and the MCP lifecycle for `agent mcp` (see mcp_protocol.h).
#include "agent/mcp_protocol.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "agent/mcp_tools.h"

namespace tovan::agent {

namespace {

// A line longer than this is refused unread rather than held in memory.
constexpr size_t kMaxLineBytes = 16 * 1024 * 1024;

// Json and OrderedJson are separate types, so the id crosses over as text. It keeps its kind, 7 as
// a number and "7" as a string, and the client needs that to match the answer to its request.
OrderedJson idValue(const Json& id) { return OrderedJson::parse(id.dump()); }

std::string rpcError(const Json& id, RpcError code, const std::string& message) {
  OrderedJson answer = OrderedJson::object();
  answer["jsonrpc"] = "2.0";
  answer["id"] = idValue(id);
  answer["error"] = OrderedJson{{"code", static_cast<int>(code)}, {"message", message}};
  return toJson(answer);
}

std::string rpcResult(const Json& id, OrderedJson result) {
  OrderedJson answer = OrderedJson::object();
  answer["jsonrpc"] = "2.0";
  answer["id"] = idValue(id);
  answer["result"] = std::move(result);
  return toJson(answer);
}

// Thrown inside request handling and turned into the JSON-RPC error.
struct RpcFailure {
  RpcError code;
  std::string message;
};

// A write may take only part of the text, so the loop sends the rest and repeats an interrupted
// call. On false, part of the text may already have gone out.
bool writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

McpServer::McpServer(Toolbox& tools, std::string serverVersion)
    : tools_(tools), serverVersion_(std::move(serverVersion)) {}

// Checks run from the outside in: JSON, object, stray response, version, method, id, params. An
// error found before a valid id is known carries a null id.
std::optional<std::string> McpServer::handleLine(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  if (line.find_first_not_of(" \t") == std::string_view::npos) return std::nullopt;
  auto message = parseJson(line);
  if (!message) return rpcError(nullptr, RpcError::ParseError, "Parse error: " + message.error().message());
  if (!message->is_object()) return rpcError(nullptr, RpcError::InvalidRequest, "Invalid Request: not an object");

  const Json& msg = *message;
  const auto idIt = msg.find("id");
  const bool hasID = idIt != msg.end();
  const Json id = hasID ? *idIt : Json(nullptr);
  // 1.5, null, objects and lists are not accepted as ids. A message with "id": null still counts
  // as having one, so it is refused below instead of being dropped as a notification.
  const bool idValid = hasID && (id.is_string() || id.is_number_integer());
  const auto methodIt = msg.find("method");

  // A response to us: this server sends no requests, so there is nothing to match.
  if (methodIt == msg.end() && (msg.contains("result") || msg.contains("error"))) return std::nullopt;
  const Json replyID = idValid ? id : Json(nullptr);
  if (msg.value("jsonrpc", Json()) != "2.0") {
    return rpcError(replyID, RpcError::InvalidRequest, "Invalid Request: \"jsonrpc\" must be \"2.0\"");
  }
  if (methodIt == msg.end() || !methodIt->is_string()) {
    return rpcError(replyID, RpcError::InvalidRequest, "Invalid Request: no method");
  }
  if (hasID && !idValid) {
    return rpcError(nullptr, RpcError::InvalidRequest, "Invalid Request: id must be a string or an integer");
  }
  const std::string method = methodIt->get<std::string>();
  const Json params = msg.value("params", Json::object());

  // This also drops a cancellation that is read after its request was answered. Since it comes
  // before the params check, a notification with bad params gets no error either.
  if (!hasID) return std::nullopt;  // notifications (initialized, cancelled, ...) need no answer
  if (!params.is_object()) return rpcError(id, RpcError::InvalidParams, "Invalid params: params must be an object");
  try {
    OrderedJson result = handleRequest(method, params, id);
    // A cancelled request gets no answer.
    if (cancelled_) {
      cancelled_ = false;
      return std::nullopt;
    }
    return rpcResult(id, std::move(result));
  } catch (const RpcFailure& failure) {
    // RpcFailure does not derive from std::exception, so it needs a handler of its own. The
    // handler after it turns other standard exceptions into an InternalError answer, so that one
    // failed request does not end serve().
    return rpcError(id, failure.code, failure.message);
  } catch (const std::exception& e) {
    return rpcError(id, RpcError::InternalError, std::string("Internal error: ") + e.what());
  }
}

OrderedJson McpServer::handleRequest(const std::string& method, const Json& params, const Json& id) {
  if (method == "initialize") return initialize(params);
  if (method == "ping") return OrderedJson::object();
  if (method == "tools/list") return OrderedJson{{"tools", tools_.list()}};
  if (method == "tools/call") return callTool(params, id);
  throw RpcFailure{RpcError::MethodNotFound, "Method not found: " + method};
}

OrderedJson McpServer::initialize(const Json& params) {
  const auto requested = params.find("protocolVersion");
  if (requested == params.end() || !requested->is_string()) {
    throw RpcFailure{RpcError::InvalidParams, "Invalid params: protocolVersion must be a string"};
  }
  // The client's version when this server speaks it, else the newest this
  // server speaks; the client then decides whether to go on.
  protocolVersion_ = kMcpProtocolVersions[0];
  // "2025-06-18" matches and is kept, while an unlisted version such as "2024-11-05" leaves the
  // newest, "2025-11-25". The choice is stored because callTool reports bad arguments differently
  // for each.
  for (const char* version : kMcpProtocolVersions) {
    if (requested->get<std::string>() == version) protocolVersion_ = version;
  }
  OrderedJson result = OrderedJson::object();
  result["protocolVersion"] = protocolVersion_;
  // The tool table is built once and never changes, so there is no list change to announce.
  result["capabilities"] = OrderedJson{{"tools", OrderedJson{{"listChanged", false}}}};
  result["serverInfo"] = OrderedJson{{"name", "tovan"}, {"version", serverVersion_}};
  result["instructions"] =
      "Tools of the tovan slot this server was started in: Forgejo issues, comments, pull requests, CI and "
      "workflows under the slot's own identity, code search, Matrix, reports to the dispatcher, and "
      "wakeup_wait for the notifications that reach the slot's wakeup listener.";
  return result;
}

// A bad name or an unknown tool is a protocol error. A command that runs and fails is a normal
// result with isError set, so the model gets to read the message.
OrderedJson McpServer::callTool(const Json& params, const Json& id) {
  const auto name = params.find("name");
  if (name == params.end() || !name->is_string()) {
    throw RpcFailure{RpcError::InvalidParams, "Invalid params: name must be a string"};
  }
  if (!tools_.has(name->get<std::string>())) {
    throw RpcFailure{RpcError::InvalidParams, "Unknown tool: " + name->get<std::string>()};
  }
  const Json arguments = params.value("arguments", Json::object());
  if (!arguments.is_object()) throw RpcFailure{RpcError::InvalidParams, "Invalid params: arguments must be an object"};

  cancelled_ = false;
  auto result = tools_.call(name->get<std::string>(), arguments, [this, &id] {
    // Remembers a yes: cancelledWhileWaiting takes the cancellation out of the queue when it finds
    // it, so a second look would miss it. handleLine reads the same flag afterwards to leave out
    // the answer.
    if (!cancelled_) cancelled_ = cancelledWhileWaiting(id);
    return cancelled_;
  });
  if (!result) {
    // Arguments that do not fit the schema: 2025-06-18 names them a protocol
    // error; later versions want a tool error the model can correct.
    if (protocolVersion_ == "2025-06-18") {
      throw RpcFailure{RpcError::InvalidParams, "Invalid params: " + result.error().message()};
    }
    return toolResultJson(ToolResult{"invalid arguments: " + result.error().message(), std::nullopt, true});
  }
  return toolResultJson(*result);
}

// Takes at most one chunk from the descriptor and cuts it into whole lines for lines_; the
// unfinished rest waits in partial_ for the next call.
bool McpServer::readInput(bool block) {
  if (inputEnded_) return false;
  if (!block) {
    pollfd ready{inFd_, POLLIN, 0};
    // Nothing to read, or a failed poll, counts as "still open". A closed pipe does report as
    // ready, so the read below is what notices the end.
    if (::poll(&ready, 1, 0) <= 0) return true;
  }
  char chunk[65536];
  ssize_t n;
  do {
    n = ::read(inFd_, chunk, sizeof chunk);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    inputEnded_ = true;
    // If the end cuts off the tail of a refused long line, that tail is dropped instead of being
    // handled as a message.
    if (!skipping_ && !partial_.empty()) lines_.push_back(std::move(partial_));  // a last line without its end
    partial_.clear();
    return false;
  }
  partial_.append(chunk, static_cast<size_t>(n));
  size_t start = 0;
  // With "a\nb\nc" in partial_, "a" and "b" are queued and "c" stays. While skipping, the first
  // line feed only marks the end of the refused line, and the text before it is thrown away.
  for (size_t nl; (nl = partial_.find('\n', start)) != std::string::npos; start = nl + 1) {
    if (skipping_) {
      skipping_ = false;
      continue;
    }
    lines_.push_back(partial_.substr(start, nl - start));
  }
  partial_.erase(0, start);
  if (partial_.size() > kMaxLineBytes) {
    partial_.clear();
    // The error goes out once for each long line, however many more chunks of it follow.
    if (!skipping_) {
      writeAll(outFd_, rpcError(nullptr, RpcError::InvalidRequest, "Invalid Request: message longer than 16 MiB") + "\n");
    }
    skipping_ = true;
  }
  return true;
}

bool McpServer::cancelledWhileWaiting(const Json& id) {
  // Without serve() there is no input to watch, so a call made through handleLine alone cannot be
  // cancelled.
  if (inFd_ < 0) return false;
  if (!readInput(false)) return true;  // the client is gone: nobody waits for the answer
  for (auto it = lines_.begin(); it != lines_.end();) {
    auto message = parseJson(*it);
    const Json* msg = message && message->is_object() ? &*message : nullptr;
    const std::string method = msg && msg->contains("method") && (*msg)["method"].is_string()
                                   ? (*msg)["method"].get<std::string>()
                                   : std::string();
    // A method of "ping" means that msg is not null, since a line that is not an object yields an
    // empty method. Answering here does not touch lines_, so the iterator stays valid.
    if (method == "ping" && msg->contains("id")) {
      if (auto answer = handleLine(*it)) writeAll(outFd_, *answer + "\n");
      it = lines_.erase(it);
    } else if (method == "notifications/cancelled" && msg->contains("params") && (*msg)["params"].is_object() &&
               (*msg)["params"].value("requestId", Json()) == id) {
      // The ids must agree in kind as well: "7" does not cancel 7. A cancellation meant for a
      // request still in the queue stays there and is found when that request waits in its turn.
      lines_.erase(it);
      return true;
    } else {
      ++it;
    }
  }
  return false;
}

void McpServer::serve(int inFd, int outFd) {
  inFd_ = inFd;
  outFd_ = outFd;
  for (;;) {
    while (lines_.empty()) {
      // Input can end while lines are still queued, such as a last one without a line feed; those
      // are handled before serving stops.
      if (!readInput(true) && lines_.empty()) return;
    }
    // Taken off the queue before it is handled, so that cancelledWhileWaiting looks only at
    // messages that came after it.
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    auto answer = handleLine(line);
    if (answer && !writeAll(outFd_, *answer + "\n")) return;
  }
}

}  // namespace tovan::agent
