// Tests of HttpServer over real loopback connections, driven by HttpClient
// and, where a client must misbehave, by raw sockets.
#include "core/http_server.h"

#include "core/access_table.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <vector>
#include <thread>

namespace tovan {
namespace {

using namespace std::chrono_literals;

// A gate handlers can wait at until the test opens it.
class Gate {
 public:
  // A handler may still be on its way out of wait() when the test body ends:
  // the gate, a local of the test, must outlive it.
  ~Gate() {
    open();
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait(lock, [&] { return left_ == waiting_; });
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mu_);
    ++waiting_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    ++left_;
    changed_.notify_all();
  }
  void open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  bool waitForWaiters(int n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, timeout, [&] { return waiting_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  int waiting_ = 0;
  int left_ = 0;
  bool open_ = false;
};

// Valid once listen() has succeeded, since the tests ask for port 0 and learn the real port from
// the server.
std::string urlOf(const HttpServer& server, const std::string& path) {
  return "http://127.0.0.1:" + std::to_string(server.port()) + path;
}

// Builds a new HttpClient for each call, so no connection is shared between calls. Tests that hold
// a handler at a gate pass a longer timeout than the default 5 s, to keep the client from giving
// up first.
Result<HttpResponse> send(const std::string& method, const std::string& url, std::string body = "",
                          std::vector<HttpHeader> headers = {}, std::chrono::milliseconds timeout = 5s) {
  return HttpClient(timeout).send(HttpRequest{method, url, std::move(headers), std::move(body)});
}

// Opens a plain TCP connection to the server; -1 on failure.
int connectTo(int port) {
  // The descriptor belongs to the caller, who has to close it. The tests use it where they need
  // half-written requests or silence, which HttpClient would not produce.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Handlers, limits and the access table are set by a test before it calls startServer(). The
// server is a member of the fixture, so it outlives the local variables of the test body, which
// handlers capture by reference.
class HttpServerTest : public ::testing::Test {
 protected:
  void startServer() {
    // listen() returns an Error that is false on success, hence ASSERT_FALSE. Port 0 lets the
    // kernel choose a free port, so tests running side by side do not collide.
    ASSERT_FALSE(server.listen("127.0.0.1", 0)) << "listen failed";
    ASSERT_GT(server.port(), 0);
    server.start();
  }
  HttpServer server;
};

TEST_F(HttpServerTest, EveryMethodReachesTheExactPath) {
  std::mutex mu;
  std::vector<std::string> seen;
  server.handle("/wakeup", [&](const ServerRequest& req, ServerResponse& res) {
    // Handlers run on the server's threads while the test reads seen on its own, so both sides
    // take the lock.
    std::lock_guard<std::mutex> lock(mu);
    seen.push_back(req.method + ":" + req.body);
    res.text(200, "seen " + req.method);
  });
  startServer();
  for (std::string method : {"GET", "POST", "PUT", "DELETE", "PATCH", "OPTIONS", "TRACE"}) {
    SCOPED_TRACE(method);
    // GET, OPTIONS and TRACE are sent without a body; the other methods carry their own name, such
    // as "b-PUT", so that a body left over from an earlier request would show.
    std::string body = method == "GET" || method == "OPTIONS" || method == "TRACE" ? "" : "b-" + method;
    auto res = send(method, urlOf(server, "/wakeup"), body);
    ASSERT_TRUE(res.ok()) << res.error().message();
    EXPECT_EQ(res->status, 200);
    // text() ends the body with a line feed that the handler did not write.
    EXPECT_EQ(res->body, "seen " + method + "\n");
    std::lock_guard<std::mutex> lock(mu);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back(), method + ":" + body);
  }
  auto head = send("HEAD", urlOf(server, "/wakeup"));
  ASSERT_TRUE(head.ok()) << head.error().message();
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");
  EXPECT_EQ(head->header("Content-Length"), "10");  // "seen HEAD\n", not sent
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_EQ(seen.back(), "HEAD:");
}

// The idle time announced to a keep-alive client is the one the server keeps.
TEST_F(HttpServerTest, KeepAliveAnnouncesTheIdleTimeKept) {
  server.handle("/x", [](const ServerRequest&, ServerResponse& res) { res.text(200, "x"); });
  startServer();
  int fd = connectTo(server.port());
  ASSERT_GE(fd, 0);
  const std::string request = "GET /x HTTP/1.1\r\nHost: t\r\n\r\n";
  ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  std::string answer;
  char buf[4096];
  while (answer.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(ServerLimits{}.keepAliveIdle).count();
  EXPECT_NE(answer.find("\r\nKeep-Alive: timeout=" + std::to_string(seconds) + ","), std::string::npos) << answer;
}

TEST_F(HttpServerTest, OtherPathsGetNotFound) {
  int calls = 0;
  server.handle("/slots", [&](const ServerRequest&, ServerResponse& res) {
    ++calls;
    res.json(200, "[]");
  });
  startServer();
  // Paths match exactly: no trailing slash, no prefix, no other case. All 18 combinations of path
  // and method must miss the handler.
  for (std::string path : {"/", "/slots/", "/slot", "/slots/x", "/SLOTS", "/nothing"}) {
    for (std::string method : {"GET", "POST", "DELETE"}) {
      SCOPED_TRACE(method + " " + path);
      auto res = send(method, urlOf(server, path));
      ASSERT_TRUE(res.ok()) << res.error().message();
      EXPECT_EQ(res->status, 404);
      EXPECT_EQ(res->body, "404 page not found\n");
      EXPECT_EQ(res->header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(res->header("X-Content-Type-Options"), "nosniff");
    }
  }
  auto ok = send("GET", urlOf(server, "/slots?x=1"));
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->status, 200);
  EXPECT_EQ(ok->body, "[]\n");
  EXPECT_EQ(ok->header("Content-Type"), "application/json");
  // The one call is the request for /slots?x=1, because the query takes no part in matching the
  // path.
  EXPECT_EQ(calls, 1);
}

TEST_F(HttpServerTest, HandlerSeesTheWholeRequest) {
  ServerRequest got;
  server.handle("/in", [&](const ServerRequest& req, ServerResponse& res) {
    got = req;
    // A 204 has no body, so the handler can leave the rest of the response untouched.
    res.status = 204;
  });
  startServer();
  auto res = send("POST", urlOf(server, "/in?slot=tovan-slot-1&msg=a+b%2Fc&empty="), "{\"k\":1}",
                  {{"X-Mixed-Case", "v1"}, {"Content-Type", "application/json"}});
  ASSERT_TRUE(res.ok()) << res.error().message();
  EXPECT_EQ(res->status, 204);
  EXPECT_EQ(got.method, "POST");
  EXPECT_EQ(got.path, "/in");
  // query keeps the text as it was sent; queryParam() does the decoding. In msg=a+b%2Fc the plus
  // becomes a space and %2F a slash, which gives "a b/c". An absent parameter and an empty one
  // both read as an empty string.
  EXPECT_EQ(got.query, "slot=tovan-slot-1&msg=a+b%2Fc&empty=");
  EXPECT_EQ(got.queryParam("slot"), "tovan-slot-1");
  EXPECT_EQ(got.queryParam("msg"), "a b/c");
  EXPECT_EQ(got.queryParam("empty"), "");
  EXPECT_EQ(got.queryParam("absent"), "");
  EXPECT_EQ(got.header("x-mixed-case"), "v1");
  EXPECT_EQ(got.header("CONTENT-TYPE"), "application/json");
  EXPECT_EQ(got.header("REMOTE_ADDR"), "");  // httplib's own bookkeeping stays hidden
  EXPECT_EQ(got.body, "{\"k\":1}");
  EXPECT_EQ(got.remoteAddr, "127.0.0.1");
  EXPECT_TRUE(got.fromLoopback());
}

TEST(ServerRequest, FromLoopback) {
  struct Case {
    std::string addr;
    bool loopback;
  };
  for (const auto& c : std::vector<Case>{{"127.0.0.1", true},
                                         {"127.5.6.7", true},
                                         {"::1", true},
                                         {"::ffff:127.0.0.1", true},
                                         {"10.0.0.1", false},
                                         {"128.0.0.1", false},
                                         {"::2", false},
                                         {"", false}}) {
    ServerRequest req;
    req.remoteAddr = c.addr;
    EXPECT_EQ(req.fromLoopback(), c.loopback) << c.addr;
  }
}

TEST(ServerRequest, QueryParamTakesTheFirstAndSkipsBrokenEscapes) {
  ServerRequest req;
  // The first a wins. %zz is not a hexadecimal escape, so that pair is passed over and the next b
  // supplies "ok". A name without an equals sign, c, has an empty value, and %41%42 decodes to
  // "AB".
  req.query = "a=1&a=2&b=%zz&b=ok&c&d=%41%42";
  EXPECT_EQ(req.queryParam("a"), "1");
  EXPECT_EQ(req.queryParam("b"), "ok");
  EXPECT_EQ(req.queryParam("c"), "");
  EXPECT_EQ(req.queryParam("d"), "AB");
}

TEST(ServerResponse, TextAndJsonShapes) {
  ServerResponse text;
  text.setHeader("content-type", "text/html");
  text.text(405, "method not allowed");
  EXPECT_EQ(text.status, 405);
  EXPECT_EQ(text.body, "method not allowed\n");
  // Two headers, not three: text() finds the earlier "content-type" despite its different case and
  // overwrites it in place, then adds nosniff.
  ASSERT_EQ(text.headers.size(), 2u);  // the earlier Content-Type was replaced
  EXPECT_EQ(text.headers[0].value, "text/plain; charset=utf-8");
  EXPECT_EQ(text.headers[1].name, "X-Content-Type-Options");
  EXPECT_EQ(text.headers[1].value, "nosniff");

  ServerResponse json;
  json.json(201, "{\"ok\":true}");
  EXPECT_EQ(json.status, 201);
  EXPECT_EQ(json.body, "{\"ok\":true}\n");
  // json() sets the content type alone; unlike text() it adds no nosniff header.
  ASSERT_EQ(json.headers.size(), 1u);
  EXPECT_EQ(json.headers[0].name, "Content-Type");
  EXPECT_EQ(json.headers[0].value, "application/json");
}

TEST_F(HttpServerTest, ExceptionsAnswerWithoutInternals) {
  server.handle("/throw", [](const ServerRequest&, ServerResponse&) {
    throw std::runtime_error("secret internal detail");
  });
  // An int is not derived from std::exception, so catching that type would not be enough here. An
  // exception that left the server's thread uncaught would end the process.
  server.handle("/throw-int", [](const ServerRequest&, ServerResponse&) { throw 42; });
  startServer();
  for (std::string path : {"/throw", "/throw-int"}) {
    auto res = send("GET", urlOf(server, path));
    ASSERT_TRUE(res.ok()) << res.error().message();
    EXPECT_EQ(res->status, 500);
    EXPECT_EQ(res->body, "internal server error\n");
    for (const auto& h : res->headers) {
      EXPECT_EQ(h.value.find("secret"), std::string::npos) << h.name;
      // Some httplib releases copy the text of an exception into a response header of this name,
      // which would hand the internals to the client even though the body is neutral.
      EXPECT_NE(h.name, "EXCEPTION_WHAT");
    }
  }
}

TEST_F(HttpServerTest, RefusesBodiesOverSixteenMebibytes) {
  size_t received = 0;
  server.handle("/big", [&](const ServerRequest& req, ServerResponse& res) {
    received = req.body.size();
    res.status = 200;
  });
  startServer();
  // 1u << 20 is 1 MiB, well below the limit.
  auto fits = send("POST", urlOf(server, "/big"), std::string(1u << 20, 'a'));
  ASSERT_TRUE(fits.ok()) << fits.error().message();
  EXPECT_EQ(fits->status, 200);
  EXPECT_EQ(received, 1u << 20);
  // Reset, so that the zero checked at the end cannot be confused with the size left by the first
  // request.
  received = 0;
  // (16u << 20) + 1 is 16777217 bytes, one more than allowed. The client has to receive a proper
  // 413 and not just a broken connection.
  auto tooBig = send("POST", urlOf(server, "/big"), std::string((16u << 20) + 1, 'a'));
  ASSERT_TRUE(tooBig.ok()) << tooBig.error().message();
  EXPECT_EQ(tooBig->status, 413);
  EXPECT_EQ(received, 0u);  // the handler never ran
}

TEST(HttpServer, PortInUseIsAnError) {
  HttpServer first;
  ASSERT_FALSE(first.listen("127.0.0.1", 0));
  HttpServer second;
  // Asks for the port that first still holds; it is known to be taken, so no fixed port number is
  // needed.
  Error err = second.listen("127.0.0.1", first.port());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "listen tcp 127.0.0.1:" + std::to_string(first.port()) + ": bind: address already in use");
  // The error keeps its code beside the text, so callers can test for this condition without
  // parsing the message.
  EXPECT_TRUE(err.is(std::errc::address_in_use));
}

TEST_F(HttpServerTest, BlockedHandlersDoNotStarveOthers) {
  Gate gate;
  server.handle("/block", [&](const ServerRequest&, ServerResponse& res) {
    gate.wait();
    res.text(200, "unblocked");
  });
  server.handle("/fast", [](const ServerRequest&, ServerResponse& res) { res.text(200, "fast"); });
  startServer();
  std::vector<std::thread> blocked;
  std::atomic<int> unblockedOk{0};
  for (int i = 0; i < 20; ++i) {
    blocked.emplace_back([&] {
      auto res = send("GET", urlOf(server, "/block"), "", {}, 30s);
      if (res.ok() && res->body == "unblocked\n") ++unblockedOk;
    });
  }
  // Goes on only when all 20 requests are inside the handler. Otherwise /fast might be answered
  // before the server is under the load the test is about.
  ASSERT_TRUE(gate.waitForWaiters(20));
  // With a fixed pool of workers this request would wait behind the blocked ones.
  auto fast = send("GET", urlOf(server, "/fast"), "", {}, 3s);
  ASSERT_TRUE(fast.ok()) << fast.error().message();
  EXPECT_EQ(fast->body, "fast\n");
  // Opened before the joins: the blocked clients return once their handlers do, and would
  // otherwise wait out their 30 s.
  gate.open();
  for (auto& t : blocked) t.join();
  EXPECT_EQ(unblockedOk.load(), 20);
}

TEST_F(HttpServerTest, ManyClientsAtOnce) {
  server.handle("/echo", [](const ServerRequest& req, ServerResponse& res) { res.text(200, req.body); });
  startServer();
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  // One client is shared by all eight threads, so the test strains its connection handling as well
  // as the server's.
  HttpClient shared(5s);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        // Unique to each of the 200 requests, for example "3/17", so an answer delivered to the
        // wrong thread is noticed.
        std::string body = std::to_string(t) + "/" + std::to_string(i);
        auto res = shared.send(HttpRequest{"POST", urlOf(server, "/echo"), {}, body});
        if (!res.ok() || res->body != body + "\n") ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST_F(HttpServerTest, CloseCutsOpenConnectionsAtOnce) {
  Gate gate;
  server.handle("/block", [&](const ServerRequest&, ServerResponse& res) {
    gate.wait();
    res.text(200, "too late");
  });
  startServer();
  const int port = server.port();
  int idle = connectTo(port);  // connected, no request: must be dropped too
  ASSERT_GE(idle, 0);
  // A placeholder until the client thread assigns the real result; it is read again after the
  // join. The wait at the gate then makes sure that close() meets a handler that is running.
  Result<HttpResponse> blockedResult = Error::make("not run");
  std::thread client([&] { blockedResult = send("GET", urlOf(server, "/block"), "", {}, 20s); });
  ASSERT_TRUE(gate.waitForWaiters(1));

  const auto before = std::chrono::steady_clock::now();
  // Has to cut the connections without waiting for the handler, which cannot move before
  // gate.open() at the end of the test.
  server.close();
  client.join();  // the client sees its connection cut while the handler still waits
  const auto waited = std::chrono::steady_clock::now() - before;
  ASSERT_FALSE(blockedResult.ok());
  // The failure has to come from the cut connection and not from the client's own 20 s limit,
  // whose message contains "Client.Timeout". The bound of 10 s on the time waited supports the
  // same point.
  EXPECT_EQ(blockedResult.error().message().find("Client.Timeout"), std::string::npos)
      << blockedResult.error().message();
  EXPECT_LT(waited, 10s);

  char byte;
  EXPECT_EQ(::recv(idle, &byte, 1, 0), 0);  // end of file: the server closed it
  ::close(idle);
  EXPECT_EQ(connectTo(port), -1);  // no longer accepting
  gate.open();                     // lets the handler finish before the server is destroyed
}

TEST_F(HttpServerTest, ShutdownLetsRunningHandlersFinish) {
  Gate gate;
  std::atomic<bool> finished{false};
  server.handle("/work", [&](const ServerRequest&, ServerResponse& res) {
    gate.wait();
    finished = true;
    res.text(200, "finished");
  });
  startServer();
  const int port = server.port();
  // Written by the client thread and read after client.join(), so it needs no lock.
  Result<HttpResponse> result = Error::make("not run");
  std::thread client([&] { result = send("GET", urlOf(server, "/work"), "", {}, 20s); });
  ASSERT_TRUE(gate.waitForWaiters(1));

  // The handler cannot finish within the limit ...
  EXPECT_FALSE(server.shutdown(50ms));
  EXPECT_EQ(connectTo(port), -1);  // ... but nothing new is accepted meanwhile.
  // Once it can, a second shutdown sees it done and the client gets the whole answer.
  std::thread opener([&] {
    // The pause gives the second shutdown() time to start waiting, so that it sees the handler
    // finish during the wait rather than before it.
    std::this_thread::sleep_for(50ms);
    gate.open();
  });
  EXPECT_TRUE(server.shutdown(10s));
  // shutdown() reports true once the handlers are done, so finished must be set by the time it
  // returns, before either thread is joined.
  EXPECT_TRUE(finished.load());
  opener.join();
  client.join();
  ASSERT_TRUE(result.ok()) << result.error().message();
  EXPECT_EQ(result->body, "finished\n");
}

TEST_F(HttpServerTest, ShutdownWithNothingRunningReturnsAtOnce) {
  server.handle("/x", [](const ServerRequest&, ServerResponse& res) { res.text(200, "x"); });
  startServer();
  HttpClient client(5s);  // keeps its connection open after the request
  ASSERT_TRUE(client.send(HttpRequest{"GET", urlOf(server, "/x"), {}, ""}).ok());
  // False would mean that the idle connection was counted as running work and used up the 5 s.
  EXPECT_TRUE(server.shutdown(5s));
}

TEST(HttpServer, ServeOnTheCallersThreadEndsWithClose) {
  HttpServer server;
  server.handle("/x", [](const ServerRequest&, ServerResponse& res) { res.text(200, "x"); });
  ASSERT_FALSE(server.listen("127.0.0.1", 0));
  // serve() blocks until the server is closed, so it gets a thread of its own. The request below
  // may be sent before serve() runs: the socket is listening already, and the kernel queues the
  // connection.
  std::thread serving([&] { server.serve(); });
  auto res = send("GET", urlOf(server, "/x"));
  ASSERT_TRUE(res.ok()) << res.error().message();
  server.close();
  serving.join();
}

TEST(HttpServer, CloseRacingStartAndDestroyWhileRunningAreSafe) {
  // Thirty rounds, because the order of the two threads changes from run to run: close() may come
  // before, during or after start(). In each case both calls must return, and the destructor must
  // cope with the result.
  for (int i = 0; i < 30; ++i) {
    HttpServer server;
    server.handle("/x", [](const ServerRequest&, ServerResponse& res) { res.text(200, "x"); });
    ASSERT_FALSE(server.listen("127.0.0.1", 0));
    std::thread closer([&] { server.close(); });
    server.start();
    closer.join();
  }
  for (int i = 0; i < 10; ++i) {
    HttpClient client(5s);
    // Held by pointer so that the server can be destroyed at a chosen moment, while the client
    // that is connected to it still exists.
    auto server = std::make_unique<HttpServer>();
    server->handle("/x", [](const ServerRequest&, ServerResponse& res) { res.text(200, "x"); });
    ASSERT_FALSE(server->listen("127.0.0.1", 0));
    server->start();
    ASSERT_TRUE(client.send(HttpRequest{"GET", urlOf(*server, "/x"), {}, ""}).ok());
    server.reset();  // with the client's keep-alive connection still open
  }
  HttpServer neverServed;
  ASSERT_FALSE(neverServed.listen("127.0.0.1", 0));
  const int port = neverServed.port();
  neverServed.close();
  EXPECT_EQ(connectTo(port), -1);  // the bound port is released even without serve()
}

}  // namespace
}  // namespace tovan

namespace tovan {
namespace {

// The content type changes nothing: a form-encoded body over httplib's 8 KiB
// form limit and a multipart one arrive as sent.
TEST_F(HttpServerTest, BodiesArriveAsSentWhateverTheirContentType) {
  std::mutex mu;
  std::vector<std::string> bodies;
  server.handle("/in", [&](const ServerRequest& req, ServerResponse& res) {
    std::lock_guard<std::mutex> lock(mu);
    bodies.push_back(req.body);
    EXPECT_FALSE(req.header("Content-Type").empty());  // the handler still sees the type sent
    res.status = 200;
  });
  startServer();
  // Padded with 9000 characters to exceed 8192 bytes. The text is JSON, so under the first two
  // content types it does not match its label, and parsing it as a form would lose or alter it.
  const std::string body = R"({"slot":"slot-1","pad":")" + std::string(9000, 'x') + R"("})";
  for (const char* type : {"application/x-www-form-urlencoded", "multipart/form-data; boundary=b", "application/json"}) {
    SCOPED_TRACE(type);
    auto r = send("POST", urlOf(server, "/in"), body, {{"Content-Type", type}});
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->status, 200) << r->body;
  }
  std::lock_guard<std::mutex> lock(mu);
  // Checked first, because the loop below would pass on an empty list.
  ASSERT_EQ(bodies.size(), 3u);
  for (const auto& got : bodies) EXPECT_EQ(got, body);
}

TEST_F(HttpServerTest, TheAccessTableIsCheckedBeforeAnyHandler) {
  std::atomic<int> ran{0};
  // One handler for all three paths, so ran counts whatever gets past the access table.
  auto count = [&](const ServerRequest&, ServerResponse& res) {
    ++ran;
    res.status = 200;
  };
  server.handle("/open", count);
  server.handle("/closed", count);
  server.handle("/undeclared", count);
  auto table = std::make_shared<AccessTable>();
  auto nobody = std::make_shared<PeerSet>();  // admits no address at all
  // /undeclared has a handler but no entry in the table. That has to mean refusal, so a route
  // someone forgets to declare stays shut.
  table->route("/open", anyone()).route("/closed", onlyFrom(nobody, "/closed"));
  std::mutex mu;
  std::vector<std::string> logged;
  // Called on the server's threads, hence the lock. The table and this callback are set before the
  // server starts.
  server.restrict(table, [&](const std::string& line) {
    std::lock_guard<std::mutex> lock(mu);
    logged.push_back(line);
  });
  startServer();

  auto open = send("GET", urlOf(server, "/open"));
  ASSERT_TRUE(open.ok());
  EXPECT_EQ(open->status, 200);
  // The header claims a loopback address, but the request is still refused.
  auto closed = send("POST", urlOf(server, "/closed"), "{}", {{"X-Forwarded-For", "127.0.0.1"}});
  ASSERT_TRUE(closed.ok());
  EXPECT_EQ(closed->status, 403);
  EXPECT_EQ(closed->body, "/closed is only accepted from nowhere\n");
  auto undeclared = send("GET", urlOf(server, "/undeclared"));
  ASSERT_TRUE(undeclared.ok());
  EXPECT_EQ(undeclared->status, 403);
  // Just /open reached its handler; the other two were answered without running one.
  EXPECT_EQ(ran.load(), 1);
  std::lock_guard<std::mutex> lock(mu);
  // Refusals are logged with method, path, peer and reason, and the admitted request leaves no
  // line. A path missing from the table gets the general reason "forbidden".
  EXPECT_EQ(logged, (std::vector<std::string>{"refusing POST /closed from 127.0.0.1: /closed is only accepted from nowhere",
                                               "refusing GET /undeclared from 127.0.0.1: forbidden"}));
}

// --- Limits on what a client may hold (ServerLimits) ---

// Writes all of `data`; false when the connection broke.
bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; without it SIGPIPE
    // would end the test process. send() may accept just a part of the data, so the loop drops
    // what was taken and goes on.
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads until the server closes the connection; nullopt when it is still
// open after `limit` (far longer than any bound the tests set).
std::optional<std::string> readUntilClosed(int fd, std::chrono::seconds limit = 10s) {
  // The limit applies to each recv() and not to the whole loop. When it runs out, recv() returns
  // -1 with an errno other than ECONNRESET, and the function answers nullopt.
  timeval tv{static_cast<time_t>(limit.count()), 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  std::string got;
  char buf[4096];
  while (true) {
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n == 0) return got;
    // A reset counts as closed too: a server that closes a socket with unread input may send a
    // reset instead of a normal end. Whatever had arrived by then is returned.
    if (n < 0) return (errno == ECONNRESET) ? std::optional<std::string>(got) : std::nullopt;
    got.append(buf, static_cast<size_t>(n));
  }
}

// Adds two handlers and a record of the last upload. uploaded stays 0 until the /upload handler
// has run with a body, so a zero shows that a refused or cut body did not reach it.
class HttpServerLimitsTest : public HttpServerTest {
 protected:
  // Sets the limits before the server starts. A test that needs another handler registers it
  // before this call.
  void startWith(ServerLimits limits) {
    server.setLimits(limits);
    server.handle("/healthz", [](const ServerRequest&, ServerResponse& res) { res.text(200, "ok"); });
    server.handle("/upload", [this](const ServerRequest& req, ServerResponse& res) {
      uploaded = req.body.size();
      res.text(200, std::to_string(req.body.size()));
    });
    startServer();
  }
  void expectHealthy() {
    auto res = send("GET", urlOf(server, "/healthz"), "", {}, 5s);
    ASSERT_TRUE(res.ok()) << res.error().message();
    EXPECT_EQ(res->status, 200);
  }
  std::atomic<size_t> uploaded{0};
};

TEST_F(HttpServerLimitsTest, SlowAndPartialClientsAreCutWhileOthersAreServed) {
  ServerLimits limits;
  // readIdle limits the silence between two reads, headerDeadline the time for the headers as a
  // whole. A byte every 50 ms satisfies the first and still breaks the second after 600 ms.
  limits.readIdle = 300ms;
  limits.headerDeadline = 600ms;
  startWith(limits);
  struct Case {
    const char* name;
    std::string sent;      // at once, after connecting
    std::string trickled;  // then one byte every 50 ms (each read well within the idle limit)
    const char* answer;    // start of what the server says before closing, "" for nothing
  };
  // The 400 trickled bytes would take 20 s, so they cannot run out before the deadline cuts the
  // connection. In the last case the headers are complete and 50 of 100 body bytes arrive; the
  // server knows the request by then and can answer 400.
  const std::vector<Case> cases = {
      {"silent after connecting", "", "", ""},
      {"one byte, then silence", "G", "", ""},
      {"headers never ended", "GET /healthz HTTP/1.1\r\nHost: x\r\n", "", ""},
      // Each byte comes in time, but the headers as a whole do not.
      {"headers trickled past the deadline", "GET /healthz HTTP/1.1\r\n", std::string(400, 'X'), ""},
      {"body stopped halfway", "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n" + std::string(50, 'b'),
       "", "HTTP/1.1 400"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int fd = connectTo(server.port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, c.sent));
    // Runs on its own thread, so that the health check and the read happen while the bytes are
    // still trickling in.
    std::thread trickler([&] {
      for (char ch : c.trickled) {
        if (!sendAll(fd, std::string_view(&ch, 1))) return;  // cut: the point
        std::this_thread::sleep_for(50ms);
      }
    });
    expectHealthy();  // while the slow client is connected
    auto said = readUntilClosed(fd);
    // Joined before the socket is closed: a closed descriptor's number can be given to another
    // socket, and the trickler would then write into that one.
    trickler.join();
    ::close(fd);
    ASSERT_TRUE(said.has_value()) << "the connection was not cut";
    EXPECT_EQ(said->rfind(c.answer, 0), 0u) << *said;
  }
  EXPECT_EQ(uploaded.load(), 0u);
  expectHealthy();
}

TEST_F(HttpServerLimitsTest, ASteadySlowUploadCompletes) {
  ServerLimits limits;
  // 25 pieces with a pause of 50 ms take at least 1.25 s, more than either limit. The upload still
  // has to complete, because the headers arrive in one go and each pause is a tenth of readIdle.
  limits.readIdle = 500ms;
  limits.headerDeadline = 200ms;
  startWith(limits);
  int fd = connectTo(server.port());
  ASSERT_GE(fd, 0);
  const size_t pieces = 25, pieceSize = 1000;
  // "Connection: close" makes the server end the connection after its answer, which is what
  // readUntilClosed() waits for.
  ASSERT_TRUE(sendAll(fd, "POST /upload HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: " +
                              std::to_string(pieces * pieceSize) + "\r\n\r\n"));
  // Takes over a second in all: far past the header deadline and the idle
  // limit, but never silent for long.
  for (size_t i = 0; i < pieces; ++i) {
    ASSERT_TRUE(sendAll(fd, std::string(pieceSize, 'u'))) << "cut after " << i << " pieces";
    std::this_thread::sleep_for(50ms);
  }
  auto said = readUntilClosed(fd);
  ::close(fd);
  ASSERT_TRUE(said.has_value());
  EXPECT_EQ(said->rfind("HTTP/1.1 200", 0), 0u) << *said;
  EXPECT_EQ(uploaded.load(), pieces * pieceSize);
}

TEST_F(HttpServerLimitsTest, AConnectionOverTheCapIsClosedAtOnce) {
  Gate gate;
  server.handle("/block", [&](const ServerRequest&, ServerResponse& res) {
    gate.wait();
    res.text(200, "unblocked");
  });
  ServerLimits limits;
  // Two clients fill both places, and the wait at the gate makes sure they hold them before the
  // third one connects.
  limits.maxConnections = 2;
  limits.headerDeadline = 60s;  // the refused connection must not be waiting for a time-out
  limits.readIdle = 60s;
  startWith(limits);
  std::vector<std::thread> held;
  std::atomic<int> heldOk{0};
  for (int i = 0; i < 2; ++i) {
    held.emplace_back([&] {
      auto res = send("GET", urlOf(server, "/block"), "", {}, 30s);
      if (res.ok() && res->status == 200) ++heldOk;
    });
  }
  ASSERT_TRUE(gate.waitForWaiters(2));

  // The connect itself succeeds, as the kernel completes it before the server accepts. The refusal
  // shows afterwards, when the connection is closed without an answer.
  int over = connectTo(server.port());
  ASSERT_GE(over, 0);
  sendAll(over, "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");  // may already fail: it is closed
  // The 30 s are half of both server limits, so a close seen within them is due to the cap and not
  // to a time-out.
  auto said = readUntilClosed(over, 30s);
  ::close(over);
  ASSERT_TRUE(said.has_value()) << "queued instead of closed";
  EXPECT_EQ(*said, "");  // never served

  gate.open();
  for (auto& t : held) t.join();
  EXPECT_EQ(heldOk.load(), 2);
  // Freed places are taken again (a connection thread ends just after its answer).
  bool served = false;
  // Up to 200 tries, 10 ms apart, since the places come free shortly after the answers and not
  // together with them.
  for (int i = 0; i < 200 && !served; ++i) {
    auto res = send("GET", urlOf(server, "/healthz"), "", {}, 5s);
    served = res.ok() && res->status == 200;
    if (!served) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(served);
}

TEST_F(HttpServerLimitsTest, BodiesInFlightShareOneBudget) {
  Gate gate;
  server.handle("/hold", [&](const ServerRequest& req, ServerResponse& res) {
    gate.wait();
    res.text(200, std::to_string(req.body.size()));
  });
  ServerLimits limits;
  // The figures are chosen to leave 100 bytes: of the budget of 1000, the held body takes 700 and
  // the trickled one its declared 200. A single body may have up to 900.
  limits.bodyBudgetBytes = 1000;
  limits.maxBodyBytes = 900;
  startWith(limits);

  // A body held by a running handler keeps its share.
  Result<HttpResponse> holder = Error::make("not run");
  std::thread holding([&] { holder = send("POST", urlOf(server, "/hold"), std::string(700, 'h'), {}, 30s); });
  ASSERT_TRUE(gate.waitForWaiters(1));
  // A body still arriving holds its declared length from its first byte.
  const std::string trickleStart = "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 200\r\n\r\nabc";
  int trickling = connectTo(server.port());
  ASSERT_GE(trickling, 0);
  ASSERT_TRUE(sendAll(trickling, trickleStart));

  struct Case {
    const char* name;
    const char* method;
    size_t size;
    bool chunked;
    int status;
  };
  // 100 bytes are left.
  const std::vector<Case> cases = {
      {"declared length over what is left", "POST", 101, false, 503},
      {"chunked body over what is left", "PUT", 300, true, 503},
      // httplib reads no body of a GET: it takes no share, reaches no
      // handler, and the connection ends after the answer.
      {"a GET's body is never read", "GET", 5000, false, 200},
      {"over the limit of one body", "POST", 901, false, 413},
      {"fits in what is left", "POST", 100, false, 200},
      {"chunked, fits", "PATCH", 60, true, 200},
  };
  // The Transfer-Encoding header makes the client send the body in chunks instead of with a
  // Content-Length.
  auto trySend = [&](const Case& c) {
    std::vector<HttpHeader> headers;
    if (c.chunked) headers.push_back({"Transfer-Encoding", "chunked"});
    return send(c.method, urlOf(server, "/upload"), std::string(c.size, 'x'), headers, 10s);
  };
  // The trickle's share is taken once the server has its headers: until
  // then the first case still fits, so it is tried until refused. A try that
  // is read first can crowd the trickle out itself (the trickle is then
  // answered 503 and closed): the trickle starts again on a new connection.
  bool trickleHeld = false;
  for (int i = 0; i < 500 && !trickleHeld; ++i) {
    auto res = trySend(cases[0]);
    trickleHeld = res.ok() && res->status == 503;
    // A timeout of 0 makes poll() look without waiting. The trickled request is incomplete, so
    // input on its socket means that the server has refused or closed it.
    pollfd answered{trickling, POLLIN, 0};
    if (!trickleHeld && ::poll(&answered, 1, 0) > 0) {
      ::close(trickling);
      trickling = connectTo(server.port());
      ASSERT_GE(trickling, 0);
      ASSERT_TRUE(sendAll(trickling, trickleStart));
    }
    if (!trickleHeld) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(trickleHeld) << "the trickle's share was never taken";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = trySend(c);
    ASSERT_TRUE(res.ok()) << res.error().message();
    EXPECT_EQ(res->status, c.status) << res->body;
    if (c.status == 200) {
      // The answer of /upload is the number of bytes the handler received: 0 for the GET, whose
      // 5000 bytes went unread, and the full size for the others.
      EXPECT_EQ(res->body, std::to_string(std::string_view(c.method) == "GET" ? 0 : c.size) + "\n");
    }
    if (c.status == 503) {
      // A 503 is a passing state, so it tells the client to try again after a second.
      EXPECT_EQ(res->header("Retry-After"), "1");
    }
  }
  // Once the trickle is cut and the handler done, their shares are free again.
  ::shutdown(trickling, SHUT_RDWR);
  ::close(trickling);
  gate.open();
  holding.join();
  ASSERT_TRUE(holder.ok());
  EXPECT_EQ(holder->body, "700\n");
  bool served = false;
  for (int i = 0; i < 200 && !served; ++i) {  // the trickle's thread lets go just after its socket closes
    // 900 bytes fit only when both shares are back: with the trickle's 200 still taken, 800 would
    // be left, and with the held 700, just 300.
    auto res = trySend({"", "POST", 900, false, 200});
    served = res.ok() && res->status == 200;
    if (!served) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(served);
  EXPECT_EQ(uploaded.load(), 900u);
}

// A body httplib does not read (that of a GET) is never taken for the next request.
TEST_F(HttpServerLimitsTest, AnUnreadBodyEndsTheConnection) {
  startWith(ServerLimits{});
  int fd = connectTo(server.port());
  ASSERT_GE(fd, 0);
  // A complete request in itself, sent as the body of the GET. Its length is the GET's
  // Content-Length, so no byte of it belongs to a second request.
  const std::string smuggled = "POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc";
  ASSERT_TRUE(sendAll(fd, "GET /healthz HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(smuggled.size()) +
                              "\r\n\r\n" + smuggled));
  // The GET does not ask for the connection to be closed, so this returns in time only if the
  // server closes it by itself because of the unread body.
  auto said = readUntilClosed(fd);
  ::close(fd);
  ASSERT_TRUE(said.has_value());
  EXPECT_EQ(said->rfind("HTTP/1.1 200", 0), 0u) << *said;
  // The search starts at 1 to skip the status line at the very beginning; a second match would be
  // a second answer.
  EXPECT_EQ(said->find("HTTP/1.1", 1), std::string::npos) << *said;  // one answer only
  // If the body had been taken for a request, /upload would have stored 3 here.
  EXPECT_EQ(uploaded.load(), 0u);
}

}  // namespace
}  // namespace tovan
