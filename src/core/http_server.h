// HTTP server over cpp-httplib: an exact-path multiplexer where every method
// reaches the path's handler and other paths get 404, one thread per
// connection (a handler that blocks never starves the others), immediate
// close and graceful shutdown with a time limit.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/http_client.h"  // HttpHeader

namespace tovan {

struct ServerRequest {
  std::string method;      // exactly as sent: "GET", "HEAD", "POST", ...
  std::string path;        // without the query
  std::string query;       // raw query text after '?', may be empty
  std::string remoteAddr;  // peer IP address, e.g. "127.0.0.1"
  std::vector<HttpHeader> headers;
  std::string body;        // whole body (see ServerLimits: 413 over 16 MiB, 503 when all bodies in flight
                           // would hold over 64 MiB)

  std::string header(std::string_view name) const;  // case-insensitive; "" if none
  // Value of a query parameter, URL-decoded; "" if absent.
  std::string queryParam(std::string_view name) const;
  bool fromLoopback() const;  // 127.0.0.0/8 or ::1
};

struct ServerResponse {
  int status = 200;
  std::vector<HttpHeader> headers;
  std::string body;

  void setHeader(std::string name, std::string value);
  // Plain-text error answer: body "<message>\n", "Content-Type: text/plain;
  // charset=utf-8", "X-Content-Type-Options: nosniff".
  void text(int status, std::string_view message);
  // JSON answer: "Content-Type: application/json", body + "\n".
  void json(int status, std::string_view body);
};

using HttpHandler = std::function<void(const ServerRequest&, ServerResponse&)>;

// Told of every answered request: the route it reached (the declared path,
// or kUndeclaredRoute for every path that has no route and was answered
// 404), its status and, when the access table refused it, the refusal's
// short reason ("" otherwise). One fixed name for all undeclared paths keeps
// whatever a peer asks for out of the metrics' labels.
using RequestObserver = std::function<void(const ServerRequest& request, const std::string& route, int status,
                                           const std::string& refusalReason)>;
inline constexpr const char* kUndeclaredRoute = "other";

// What a peer may hold of a server. A slow client is cut, not waited for;
// a steady upload of any allowed size still completes, however slow, as long
// as no read waits longer than `readIdle`.
struct ServerLimits {
  // Longest silence while a request or its answer is under way.
  std::chrono::milliseconds readIdle{std::chrono::seconds(10)};
  // From a request's first byte (a new connection's accept) to the end of its headers.
  std::chrono::milliseconds headerDeadline{std::chrono::seconds(10)};
  // Longest wait for the next request on a kept-alive connection.
  std::chrono::milliseconds keepAliveIdle{std::chrono::seconds(60)};
  // Connections served at once; one more is closed as soon as it is accepted.
  size_t maxConnections = 2048;
  // One body (413 above), and all bodies being read or handled together
  // (503 when a body would go over).
  size_t maxBodyBytes = size_t{16} << 20;
  size_t bodyBudgetBytes = size_t{64} << 20;

  // The figures above, each replaceable by its test seam (core/tunable.h):
  // http-read-idle, http-header-deadline, http-keep-alive-idle,
  // http-max-connections, http-body-budget.
  static ServerLimits fromTunables();
};

class AccessTable;

class HttpServer {
 public:
  HttpServer();
  ~HttpServer();  // closes the server if it still runs
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Registers the handler for exactly this path, every method. Before listen.
  void handle(std::string path, HttpHandler handler);

  // Who may call each route (core/access_table.h), checked before any
  // handler runs: a refused request is answered 403 with the reason, and
  // `logRefusal` gets one line naming the peer. Without a table every route
  // is open. Before listen.
  void restrict(std::shared_ptr<const AccessTable> table, std::function<void(const std::string&)> logRefusal);

  // Who counts the answers (core/server_metrics.h). Before listen.
  void observe(RequestObserver observer);

  // Replaces the limits (ServerLimits::fromTunables() by default). Before listen.
  void setLimits(const ServerLimits& limits);

  // Binds and listens; port 0 picks a free port (see port()). The error text
  // is the system's, e.g. "listen tcp :8080: bind: address already in use".
  Error listen(const std::string& host, int port);
  int port() const;

  // Serves until close() or shutdown(); returns at once when neither listen
  // succeeded. Run it on its own thread or on the caller's.
  void serve();
  // Starts serve() on a background thread and returns once it accepts.
  void start();

  // Stops accepting and drops open connections at once.
  void close();
  // Stops accepting, lets running handlers finish for up to `limit`; true
  // when all finished in time.
  bool shutdown(std::chrono::milliseconds limit);

 private:
  class HttpServerBackend* engine() const;  // null until listen()
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tovan
