// The HTTP server engine over cpp-httplib, built as a module of its own that
// HttpServer loads when a process first listens (httplib and the TLS and
// compression libraries it links would otherwise slow down the start of
// every command). httplib parses requests and writes answers;
// the connection loop, the threads and the life cycle are ours:
//  - every connection gets its own thread, so a handler that blocks never
//    delays other clients; connections over the cap are closed at once;
//  - a request must arrive in time (no read waits longer than the idle
//    limit, headers end by a deadline), so slow clients are cut;
//  - bodies in flight share a memory budget, reserved before reading;
//  - open connections are tracked, so close() can cut them at once and
//    shutdown() can close idle ones and wait for busy ones;
//  - the listening socket is closed directly, which is safe whether or not
//    httplib's accept loop has started yet.
#include "core/http_server_backend.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace tovan {

class HttplibServer final : public HttpServerBackend {
 public:
  HttplibServer();
  ~HttplibServer() override;
  void handle(std::string path, HttpHandler handler) noexcept override;
  void handleUndeclared(HttpHandler handler) noexcept override;
  void setLimits(const ServerLimits& limits) noexcept override;
  Error listen(const std::string& host, int port) noexcept override;
  int port() const noexcept override;
  void serve() noexcept override;
  void start() noexcept override;
  void close() noexcept override;
  bool shutdown(std::chrono::milliseconds limit) noexcept override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

namespace {

using Clock = std::chrono::steady_clock;

// Set by a request whose body could not be read whole; its connection is
// then closed after the answer. Each connection has its own thread.
thread_local bool bodyReadFailed = false;
// Set while a connection over the cap is handed over, to close it unserved.
thread_local bool refusingConnection = false;

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

bool socketAddress(int fd, bool peer, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof(addr);
  int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&addr), &len)
                : ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  if (rc != 0) return false;
  std::array<char, INET6_ADDRSTRLEN> text{};
  if (addr.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &a->sin_addr, text.data(), text.size());
    port = ntohs(a->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      ::inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], text.data(), text.size());
    } else {
      ::inet_ntop(AF_INET6, &a->sin6_addr, text.data(), text.size());
    }
    port = ntohs(a->sin6_port);
  } else {
    return false;
  }
  ip = text.data();
  return true;
}

// Waits until `fd` is readable; false on time-out or error. -1 waits forever.
bool waitReadable(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  while (true) {
    int rc = ::poll(&p, 1, timeoutMs);
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return false;
  }
}

int millisecondsUntil(Clock::time_point t) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 24LL * 3600 * 1000));
}

// A socket with a small read buffer (httplib reads request lines byte by
// byte). Every read and write waits at most the idle limit, and while the
// headers arrive at most until their deadline: a read or write that times
// out fails, which ends the connection. close()/shutdown() wake blocked
// waits by shutting the socket down.
class SocketStream final : public httplib::Stream {
 public:
  SocketStream(int fd, std::chrono::milliseconds idle) : fd_(fd), idleMs_(static_cast<int>(idle.count())) {}

  bool hasBuffered() const { return begin_ < end_; }
  // Headers must be in by `deadline`; the body only has the idle limit.
  void headersBy(Clock::time_point deadline) { headerDeadline_ = deadline; }
  void headersDone() { headerDeadline_.reset(); }
  // A read gave up waiting: the connection is done, whatever httplib answered.
  bool timedOut() const { return timedOut_; }

  bool is_readable() const override { return hasBuffered() || waitReadable(fd_, waitMs()); }

  bool is_writable() const override { return waitFor(POLLOUT, idleMs_); }

  ssize_t read(char* ptr, size_t size) override {
    if (size == 0) return 0;
    if (!hasBuffered()) {
      if (size >= buffer_.size()) return receive(ptr, size);
      ssize_t got = receive(buffer_.data(), buffer_.size());
      if (got <= 0) return got;
      begin_ = 0;
      end_ = static_cast<size_t>(got);
    }
    size_t n = std::min(size, end_ - begin_);
    std::memcpy(ptr, buffer_.data() + begin_, n);
    begin_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    size_t sent = 0;
    while (sent < size) {
      ssize_t n = ::send(fd_, ptr + sent, size - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0) {
        if (errno == EINTR) continue;
        // A peer that does not read its answer is cut like one that does not send.
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && waitFor(POLLOUT, idleMs_)) continue;
        return -1;
      }
      sent += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(size);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { socketAddress(fd_, true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { socketAddress(fd_, false, ip, port); }
  socket_t socket() const override { return fd_; }

 private:
  int waitMs() const {
    return headerDeadline_ ? std::min(idleMs_, millisecondsUntil(*headerDeadline_)) : idleMs_;
  }

  bool waitFor(short events, int timeoutMs) const {
    pollfd p{fd_, events, 0};
    while (true) {
      int rc = ::poll(&p, 1, timeoutMs);
      if (rc > 0) return (p.revents & (POLLERR | POLLHUP | POLLNVAL)) == 0 || (p.revents & POLLIN) != 0;
      if (rc == 0 || errno != EINTR) return false;
    }
  }

  ssize_t receive(char* ptr, size_t size) {
    while (true) {
      if (!waitFor(POLLIN, waitMs())) {  // silent too long, or headers late
        timedOut_ = true;
        return -1;
      }
      ssize_t n = ::recv(fd_, ptr, size, MSG_DONTWAIT);
      if (n >= 0) return n;
      if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return n;
    }
  }

  int fd_;
  int idleMs_;
  std::optional<Clock::time_point> headerDeadline_;
  bool timedOut_ = false;
  std::array<char, 4096> buffer_{};
  size_t begin_ = 0;
  size_t end_ = 0;
};

// The connection this thread serves, so that a request's dispatch can end
// its header deadline.
thread_local SocketStream* currentStream = nullptr;

// Pseudo-headers httplib adds to every request; they were not sent.
bool isAddedByHttplib(const std::string& name) {
  return name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT";
}

void setKeepAlive(int fd) {
  int on = 1;
  int idle = 15;
  int interval = 15;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle));
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval));
  timeval none{0, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof(none));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof(none));
}

std::string errnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

std::string joinHostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

}  // namespace

struct HttplibServer::Impl {
  // Shared with connection threads, which may still be finishing when the
  // server object is being torn down.
  struct Connections {
    std::mutex mu;
    std::condition_variable changed;
    std::map<int, bool> open;  // socket -> busy with a request
    size_t threads = 0;
    size_t bodyBytes = 0;  // reserved by bodies in flight
    ServerLimits limits;
    bool closing = false;   // close(): cut everything
    bool draining = false;  // shutdown(): finish what runs, take nothing new
  };

  class Engine final : public httplib::Server {
   public:
    Engine(Impl& impl) : impl_(impl) {}

    // httplib listens with a backlog of 5; bursts of clients need more.
    void widenBacklog() {
      socket_t fd = svr_sock_;
      if (fd != INVALID_SOCKET) ::listen(fd, SOMAXCONN);
    }

    int listenerPort() const {
      std::string ip;
      int port = -1;
      socket_t fd = svr_sock_;
      if (fd == INVALID_SOCKET || !socketAddress(fd, false, ip, port)) return -1;
      return port;
    }

    // Works whether or not the accept loop runs yet (unlike stop()).
    void closeListener() {
      socket_t fd = svr_sock_.exchange(INVALID_SOCKET);
      if (fd != INVALID_SOCKET) {
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
      }
    }

    bool serveRequest(httplib::Stream& stream, bool& clientClosed) {
      return process_request(stream, false, clientClosed, nullptr);
    }

   private:
    bool process_and_close_socket(socket_t sock) override { return impl_.serveConnection(*this, sock); }

    Impl& impl_;
  };

  class ThreadPerConnection final : public httplib::TaskQueue {
   public:
    explicit ThreadPerConnection(std::shared_ptr<Connections> c) : c_(std::move(c)) {}
    void enqueue(std::function<void()> fn) override { Impl::runTask(c_, std::move(fn)); }
    // The accept loop has ended; connection threads finish on their own and
    // the server's destructor waits for them.
    void shutdown() override {}

   private:
    std::shared_ptr<Connections> c_;
  };

  std::shared_ptr<Connections> conns = std::make_shared<Connections>();
  std::map<std::string, HttpHandler> routes;
  HttpHandler undeclared;  // paths no route declares; none: a plain 404
  Engine engine{*this};
  std::mutex lifeMu;
  std::condition_variable serveEnded;
  bool bound = false;
  bool serveStarted = false;
  bool serveDone = false;
  std::thread serveThread;
  int port = -1;

  Impl() {
    engine.new_task_queue = [c = conns] { return new ThreadPerConnection(c); };
    engine.set_tcp_nodelay(true);
    engine.set_payload_max_length(conns->limits.maxBodyBytes);
    engine.set_read_timeout(0, 0);
    engine.set_write_timeout(0, 0);
    engine.set_keep_alive_timeout(
        std::max<time_t>(1, std::chrono::duration_cast<std::chrono::seconds>(conns->limits.keepAliveIdle).count()));
    // Like a plain listener: SO_REUSEADDR only, so a port in use is an error.
    engine.set_socket_options([](socket_t fd) {
      int on = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    });
    engine.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
      internalError(res);
    });
    auto dispatch = [this](const httplib::Request& req, httplib::Response& res) { this->dispatch(req, res, nullptr); };
    // Bodies are read by the route itself, as they come: httplib's own
    // reading would parse a form-encoded body (refusing one over 8 KiB with
    // 413, whatever the payload limit) or a multipart one instead of handing
    // over the bytes, so a content type would change what a JSON endpoint
    // accepts.
    auto withBody = [this](const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& reader) {
      this->dispatch(req, res, &reader);
    };
    const std::string anyPath = "[\\s\\S]*";
    engine.Get(anyPath, dispatch);  // HEAD too
    engine.Post(anyPath, withBody);
    engine.Put(anyPath, withBody);
    engine.Patch(anyPath, withBody);
    engine.Delete(anyPath, withBody);
    engine.Options(anyPath, dispatch);
    // Methods httplib has no table for (CONNECT, TRACE, ...) still reach the handler.
    // Runs once the headers are in, before any body is read.
    engine.set_pre_routing_handler([this, dispatch](const httplib::Request& req, httplib::Response& res) {
      static const char* const withReader[] = {"POST", "PUT", "PATCH", "DELETE"};
      for (const char* m : withReader) {
        if (req.method == m) return httplib::Server::HandlerResponse::Unhandled;
      }
      // Other methods are answered without reading their body (httplib reads
      // none for GET, HEAD and OPTIONS either), so the connection ends after
      // the answer rather than read the body as the next request.
      if (hasBody(req)) bodyReadFailed = true;
      if (req.method == "GET" || req.method == "HEAD" || req.method == "OPTIONS") {
        return httplib::Server::HandlerResponse::Unhandled;
      }
      dispatch(req, res);
      return httplib::Server::HandlerResponse::Handled;
    });
  }

  // Bytes of the shared body budget, held until destroyed.
  class BodyReservation {
   public:
    explicit BodyReservation(std::shared_ptr<Connections> c) : c_(std::move(c)) {}
    ~BodyReservation() {
      std::lock_guard<std::mutex> lock(c_->mu);
      c_->bodyBytes -= held_;
    }
    BodyReservation(const BodyReservation&) = delete;
    BodyReservation& operator=(const BodyReservation&) = delete;
    // False, reserving nothing, when the budget has not `n` more bytes.
    bool grow(size_t n) {
      std::lock_guard<std::mutex> lock(c_->mu);
      if (n > c_->limits.bodyBudgetBytes - c_->bodyBytes) return false;
      c_->bodyBytes += n;
      held_ += n;
      return true;
    }
    size_t held() const { return held_; }

   private:
    std::shared_ptr<Connections> c_;
    size_t held_ = 0;
  };

  enum class BodyFailure { None, Connection, TooLarge, OverBudget };

  static bool hasBody(const httplib::Request& req) {
    return req.has_header("Transfer-Encoding") ||
           (req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0");
  }

  // A declared length that fits one body; nullopt when none is declared or
  // it is over the limit (httplib then refuses it with 413).
  std::optional<size_t> declaredLength(const httplib::Request& req) const {
    if (!req.has_header("Content-Length")) return std::nullopt;
    size_t declared = 0;
    const std::string text = req.get_header_value("Content-Length");
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), declared);
    if (ec != std::errc() || ptr != text.data() + text.size() || declared > conns->limits.maxBodyBytes) {
      return std::nullopt;
    }
    return declared;
  }

  static void refuseOverBudget(httplib::Response& res) {
    res.status = 503;
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Retry-After", "1");
    res.set_content("server busy: too many request bodies in flight\n", "text/plain; charset=utf-8");
  }

  // The body's bytes as sent, whatever the content type, into `body`, read
  // once into place: a declared length is reserved (budget and string) before
  // reading, a chunked body as it comes. A failure leaves the rest unread.
  BodyFailure readBody(const httplib::Request& req, const httplib::ContentReader& reader, std::string& body,
                       BodyReservation& reservation) {
    const size_t maxBody = conns->limits.maxBodyBytes;
    if (auto declared = declaredLength(req)) {
      if (!reservation.grow(*declared)) return BodyFailure::OverBudget;
      body.reserve(*declared);
    }
    // httplib reads a multipart body only through its form parser. The
    // request is httplib's own non-const object, handed to us as const; the
    // handler already has its copy of the headers, so the parser is turned
    // off by taking the type away here.
    if (req.is_multipart_form_data()) const_cast<httplib::Request&>(req).headers.erase("Content-Type");
    BodyFailure failure = BodyFailure::None;
    bool read = reader([&](const char* data, size_t n) {
      if (n > maxBody - body.size()) {
        failure = BodyFailure::TooLarge;
        return false;
      }
      if (body.size() + n > reservation.held() && !reservation.grow(body.size() + n - reservation.held())) {
        failure = BodyFailure::OverBudget;
        return false;
      }
      body.append(data, n);
      return true;
    });
    if (read) return BodyFailure::None;
    return failure == BodyFailure::None ? BodyFailure::Connection : failure;
  }

  static void internalError(httplib::Response& res) {
    res.status = 500;
    res.headers.clear();
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_content("internal server error\n", "text/plain; charset=utf-8");
  }

  void dispatch(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader* reader) {
    if (currentStream != nullptr) currentStream->headersDone();
    BodyReservation reservation(conns);  // outlives the body in `in`
    ServerRequest in;
    in.method = req.method;
    in.path = req.path;
    size_t q = req.target.find('?');
    if (q != std::string::npos) in.query = req.target.substr(q + 1);
    in.remoteAddr = req.remote_addr;
    in.headers.reserve(req.headers.size());
    for (const auto& [name, value] : req.headers) {
      if (!isAddedByHttplib(name)) in.headers.push_back(HttpHeader{name, value});
    }
    if (reader != nullptr) {
      BodyFailure failure = readBody(req, *reader, in.body, reservation);
      if (failure != BodyFailure::None) {
        // What is left of the body cannot be told from a next request.
        bodyReadFailed = true;
        if (res.status == 413) failure = BodyFailure::TooLarge;  // httplib's own limit on Content-Length
        res.set_header("X-Content-Type-Options", "nosniff");
        if (failure == BodyFailure::OverBudget) {
          refuseOverBudget(res);
        } else if (failure == BodyFailure::TooLarge) {
          res.status = 413;
          res.set_content("request body too large\n", "text/plain; charset=utf-8");
        } else {
          res.status = 400;
          res.set_content("failed to read body\n", "text/plain; charset=utf-8");
        }
        return;
      }
    }

    ServerResponse out;
    auto route = routes.find(in.path);
    const HttpHandler* handler = route != routes.end() ? &route->second : undeclared ? &undeclared : nullptr;
    if (handler == nullptr) {
      out.text(404, "404 page not found");
    } else {
      try {
        (*handler)(in, out);
      } catch (...) {
        internalError(res);
        return;
      }
    }

    res.status = out.status;
    bool hasContentType = false;
    for (auto& h : out.headers) {
      if (equalsIgnoreCase(h.name, "Content-Length") || equalsIgnoreCase(h.name, "Transfer-Encoding")) continue;
      if (equalsIgnoreCase(h.name, "Content-Type")) hasContentType = true;
      res.headers.emplace(h.name, h.value);
    }
    if (!hasContentType && !out.body.empty()) res.set_header("Content-Type", "text/plain; charset=utf-8");
    res.body = std::move(out.body);
  }

  // A thread for the connection, or, over the cap, the connection closed
  // here on the accept loop's thread without a request being read.
  static void runTask(const std::shared_ptr<Connections>& c, std::function<void()> fn) {
    {
      std::lock_guard<std::mutex> lock(c->mu);
      if (c->threads >= c->limits.maxConnections) {
        refusingConnection = true;
      } else {
        ++c->threads;
      }
    }
    if (refusingConnection) {
      fn();
      refusingConnection = false;
      return;
    }
    try {
      std::thread([c, fn = std::move(fn)]() mutable {
        fn();
        fn = nullptr;
        std::lock_guard<std::mutex> lock(c->mu);
        --c->threads;
        c->changed.notify_all();
      }).detach();
    } catch (...) {  // no thread to be had: refuse this one
      {
        std::lock_guard<std::mutex> lock(c->mu);
        --c->threads;
      }
      refusingConnection = true;
      fn();
      refusingConnection = false;
    }
  }

  // One connection's life: wait for a request, serve it, repeat.
  bool serveConnection(Engine& server, int sock) {
    const Clock::time_point accepted = Clock::now();
    setKeepAlive(sock);
    bool admitted = false;
    ServerLimits limits;
    {
      std::lock_guard<std::mutex> lock(conns->mu);
      limits = conns->limits;
      if (!refusingConnection && !conns->closing && !conns->draining) {
        conns->open[sock] = false;
        admitted = true;
      }
    }
    if (admitted) {
      SocketStream stream(sock, limits.readIdle);
      currentStream = &stream;
      // A new connection's first request is due within the header deadline.
      Clock::time_point headersDue = accepted + limits.headerDeadline;
      int idleMs = millisecondsUntil(headersDue);
      while (true) {
        if (!stream.hasBuffered() && !waitReadable(sock, idleMs)) break;
        stream.headersBy(std::min(headersDue, Clock::now() + limits.headerDeadline));
        {
          std::lock_guard<std::mutex> lock(conns->mu);
          if (conns->closing || conns->draining) break;
          conns->open[sock] = true;
        }
        bool clientClosed = false;
        bodyReadFailed = false;
        bool ok = server.serveRequest(stream, clientClosed) && !bodyReadFailed && !stream.timedOut();
        std::lock_guard<std::mutex> lock(conns->mu);
        conns->open[sock] = false;
        conns->changed.notify_all();
        if (!ok || clientClosed || conns->closing || conns->draining) break;
        idleMs = static_cast<int>(limits.keepAliveIdle.count());
        headersDue = Clock::time_point::max();
      }
      currentStream = nullptr;
      std::lock_guard<std::mutex> lock(conns->mu);
      conns->open.erase(sock);
      conns->changed.notify_all();
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    return true;
  }

  // Shuts down the sockets of open connections, only idle ones if asked.
  // Called with conns->mu held, so no socket is closed (and its number
  // reused) underneath.
  void cutConnections(bool idleOnly) {
    for (const auto& [sock, busy] : conns->open) {
      if (!idleOnly || !busy) ::shutdown(sock, SHUT_RDWR);
    }
  }
};

HttplibServer::HttplibServer() : impl_(std::make_unique<Impl>()) {}

void HttplibServer::setLimits(const ServerLimits& limits) noexcept {
  std::lock_guard<std::mutex> lock(impl_->conns->mu);
  impl_->conns->limits = limits;
  impl_->engine.set_payload_max_length(limits.maxBodyBytes);
  // The "Keep-Alive: timeout=" the library announces is the idle time this
  // server really keeps a connection, in whole seconds (at least one).
  impl_->engine.set_keep_alive_timeout(
      std::max<time_t>(1, std::chrono::duration_cast<std::chrono::seconds>(limits.keepAliveIdle).count()));
}

HttplibServer::~HttplibServer() {
  close();
  if (impl_->serveThread.joinable()) impl_->serveThread.join();
  {
    // serve() may run on another thread of the caller's.
    std::unique_lock<std::mutex> lock(impl_->lifeMu);
    impl_->serveEnded.wait(lock, [&] { return !impl_->serveStarted || impl_->serveDone; });
  }
  // Wait until no connection thread still uses the engine.
  std::unique_lock<std::mutex> lock(impl_->conns->mu);
  impl_->conns->changed.wait(lock, [&] { return impl_->conns->threads == 0; });
}

void HttplibServer::handle(std::string path, HttpHandler handler) noexcept { impl_->routes[std::move(path)] = std::move(handler); }

void HttplibServer::handleUndeclared(HttpHandler handler) noexcept { impl_->undeclared = std::move(handler); }

Error HttplibServer::listen(const std::string& host, int port) noexcept {
  std::lock_guard<std::mutex> lock(impl_->lifeMu);
  const std::string address = joinHostPort(host, port);
  if (impl_->bound) return Error::make("listen tcp " + address + ": already listening");
  errno = 0;
  if (!impl_->engine.bind_to_port(host.empty() ? "0.0.0.0" : host, port)) {
    int err = errno;
    if (err == 0) return Error::make("listen tcp " + address + ": lookup " + host + ": no such host");
    return Error::system(std::error_code(err, std::generic_category()),
                         "listen tcp " + address + ": bind: " + errnoText(err));
  }
  impl_->bound = true;
  impl_->engine.widenBacklog();
  impl_->port = impl_->engine.listenerPort();
  return {};
}

int HttplibServer::port() const noexcept { return impl_->port; }

void HttplibServer::serve() noexcept {
  {
    std::lock_guard<std::mutex> lock(impl_->lifeMu);
    if (!impl_->bound || impl_->serveStarted) return;
    impl_->serveStarted = true;
  }
  impl_->engine.listen_after_bind();
  std::lock_guard<std::mutex> lock(impl_->lifeMu);
  impl_->serveDone = true;
  impl_->serveEnded.notify_all();
}

void HttplibServer::start() noexcept {
  {
    std::lock_guard<std::mutex> lock(impl_->lifeMu);
    if (!impl_->bound || impl_->serveStarted || impl_->serveThread.joinable()) return;
    impl_->serveThread = std::thread([this] { serve(); });
  }
  // The socket already queues connections; wait for the accept loop anyway,
  // so callers see a running server.
  for (int i = 0; i < 20000 && !impl_->engine.is_running(); ++i) {
    {
      std::lock_guard<std::mutex> lock(impl_->conns->mu);
      if (impl_->conns->closing || impl_->conns->draining) return;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(50));
  }
}

void HttplibServer::close() noexcept {
  {
    std::lock_guard<std::mutex> lock(impl_->conns->mu);
    impl_->conns->closing = true;
    impl_->cutConnections(false);
  }
  impl_->engine.closeListener();
}

bool HttplibServer::shutdown(std::chrono::milliseconds limit) noexcept {
  {
    std::lock_guard<std::mutex> lock(impl_->conns->mu);
    impl_->conns->draining = true;
    impl_->cutConnections(true);
  }
  impl_->engine.closeListener();
  std::unique_lock<std::mutex> lock(impl_->conns->mu);
  return impl_->conns->changed.wait_for(lock, limit, [&] {
    return std::none_of(impl_->conns->open.begin(), impl_->conns->open.end(),
                        [](const auto& entry) { return entry.second; });
  });
}

}  // namespace tovan

extern "C" tovan::HttpServerBackend* tovan_new_http_server_backend() noexcept {
  try {
    return new tovan::HttplibServer();
  } catch (...) {
    return nullptr;  // reported by the caller; nothing unwinds into it
  }
}
