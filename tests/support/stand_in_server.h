// StandInServer: a scripted HTTP or HTTPS server on 127.0.0.1 that plays an
// outside service (relay, Forgejo, a slot's listener) in tests. It records
// every request and answers from routes set with on(); unmatched requests get
// 404 "404 page not found". Each connection has its own thread, so a route
// that hangs never holds up the others.
//
//   StandInServer relay;
//   relay.on("POST", "/register", StandInServer::reply(200, "{}"));
//   relay.start();
//   ... run the code under test against relay.baseURL() ...
//   auto got = relay.waitForRequests(1);
//   EXPECT_EQ(got[0].body, ...);
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/http_client.h"  // HttpHeader

namespace tovan::testing {

struct RecordedRequest {
  std::string method;
  std::string path;     // without the query, percent escapes decoded
  std::string rawPath;  // without the query, exactly as sent
  std::string query;  // raw text after '?', may be empty
  std::vector<HttpHeader> headers;
  std::string body;
  std::chrono::steady_clock::time_point arrival;

  std::string header(std::string_view name) const;  // case-insensitive; "" if none
};

struct StandInResponse {
  int status = 200;
  std::vector<HttpHeader> headers;
  std::string body;
  // Announces a longer body than `body`, sends `body` and closes the
  // connection: an answer cut off in the middle.
  bool cutShort = false;
};

using Responder = std::function<StandInResponse(const RecordedRequest&)>;

enum class Scheme { Http, Https };

class StandInServer {
 public:
  // Https serves with TestCA's server certificate; clients must trust
  // TestCA::get().caFile() (set SSL_CERT_FILE).
  explicit StandInServer(Scheme scheme = Scheme::Http);
  ~StandInServer();  // stops the server, releasing any hanging responders
  StandInServer(const StandInServer&) = delete;
  StandInServer& operator=(const StandInServer&) = delete;

  // Answers `method` ("*" for any) on exactly `path`. A later route for the
  // same method and path replaces an earlier one, also while running.
  StandInServer& on(std::string method, std::string path, Responder responder);
  // Answers `method` on every path that begins with `prefix`; exact routes
  // and later prefix routes win.
  StandInServer& onPrefix(std::string method, std::string prefix, Responder responder);

  // By default every answer closes its connection, so tests never see a
  // client reuse a connection the stand-in has since dropped. Before start(),
  // this keeps connections open between requests as Forgejo and the wakeup
  // listener do (for benchmarks).
  void keepConnectionsAlive() { keepAlive_ = true; }

  // Before start(): the address to listen on instead of 127.0.0.1 (tests of
  // who may call a server use a second address of the machine).
  void listenOn(std::string address) { address_ = std::move(address); }
  // Starts listening on a free port of 127.0.0.1; returns once it accepts.
  void start();
  // Listens on that port of 127.0.0.1 (for a service that was down when its
  // client started: give the client unusedPort(), start later).
  void start(int port);
  // Stops serving and closes the port (released hangs answer first).
  void stop();

  int port() const { return port_; }
  std::string hostPort() const;  // "127.0.0.1:PORT" (or the listenOn address)
  std::string baseURL() const;   // "http://127.0.0.1:PORT" or "https://127.0.0.1:PORT"

  // Every request so far, in order of arrival (recorded before the responder runs).
  std::vector<RecordedRequest> requests() const;
  // Only those for `path` (any method).
  std::vector<RecordedRequest> requestsTo(std::string_view path) const;
  // Waits until at least n requests arrived (or the time-out); returns all so far.
  std::vector<RecordedRequest> waitForRequests(size_t n,
                                               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  void clear();  // forgets the recorded requests

  // Canned responders.
  static Responder reply(int status, std::string body = "", std::string contentType = "application/json");
  // Blocks the request until release() or stop(), then answers `after`.
  Responder hang(StandInResponse after = {503, {}, "released\n"});
  // Lets every hanging request (now and later) go on.
  void release();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  Scheme scheme_;
  bool keepAlive_ = false;
  int port_ = 0;
  std::string address_ = "127.0.0.1";
};

// A TCP port on 127.0.0.1 that nothing listens on (bound and released at
// once), for "service is down" cases.
int unusedPort();

}  // namespace tovan::testing
