// StandInServer over cpp-httplib (SSLServer for HTTPS). Connections are served
// one thread each and are not kept alive, so stop() never waits on an idle
// client connection.
#include "support/stand_in_server.h"

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <list>
#include <stdexcept>
#include <thread>

#include "support/test_ca.h"

namespace tovan::testing {
namespace {

// Runs an httplib server on a background thread and passes each request to Impl::handle(), which
// records it, picks a route and sends that responder's answer. Impl::mu guards the routes and
// recorded requests, shared by connection threads and the test thread; a separate gate holds
// hanging responders until release(). Routes may be added before or after start(), but the address
// and keep-alive choice are read only in start(). stop() must open the gate before it joins the
// threads.
bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// httplib listens with a backlog of 5, too small for bursts of test clients.
template <class Base>
class WideBacklog final : public Base {
 public:
  using Base::Base;
  // Calling listen() again on a listening socket only changes its backlog, so this must come after
  // the bind, when svr_sock_ exists.
  void widenBacklog() { ::listen(this->svr_sock_, SOMAXCONN); }
};

// Gives every connection a new thread, so a blocked responder ties up only its own. Finished
// threads stay in the list until shutdown() joins them.
class ThreadPerConnection final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    std::lock_guard<std::mutex> lock(mu_);
    threads_.emplace_back(std::move(fn));
  }
  void shutdown() override {
    // The list is taken out under the lock but joined outside it, so mu_ is not held while a
    // connection finishes.
    std::list<std::thread> threads;
    {
      std::lock_guard<std::mutex> lock(mu_);
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
  }

 private:
  std::mutex mu_;
  std::list<std::thread> threads_;
};

}  // namespace

std::string RecordedRequest::header(std::string_view name) const {
  for (const auto& h : headers) {
    // When a header is repeated, the first recorded one wins.
    if (equalsIgnoreCase(h.name, name)) return h.value;
  }
  return "";
}

struct StandInServer::Impl {
  struct Route {
    std::string method;
    std::string path;
    Responder responder;
    bool prefix = false;

    bool matches(const RecordedRequest& r) const {
      if (method != "*" && method != r.method) return false;
      // Compares the decoded path, so a route for "/a b" also answers a request sent as "/a%20b".
      return prefix ? r.path.compare(0, path.size(), path) == 0 : r.path == path;
    }
  };

  std::unique_ptr<httplib::Server> server;
  std::thread thread;

  mutable std::mutex mu;
  mutable std::condition_variable arrived;
  std::vector<Route> routes;
  std::vector<RecordedRequest> recorded;

  // Kept apart from mu, so a responder waiting at the gate does not stop other requests from being
  // recorded.
  std::mutex gateMu;
  std::condition_variable gate;
  // Never set back to false: after one release(), or a stop(), later hangs answer at once, even if
  // the server is started again.
  bool released = false;

  void handle(const httplib::Request& req, httplib::Response& res) {
    RecordedRequest r;
    r.method = req.method;
    r.path = req.path;
    size_t q = req.target.find('?');
    // Without a '?', q is npos and the whole target becomes the raw path.
    r.rawPath = req.target.substr(0, q);
    if (q != std::string::npos) r.query = req.target.substr(q + 1);
    for (const auto& [name, value] : req.headers) {
      // httplib adds these entries itself; the client did not send them.
      if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" || name == "LOCAL_PORT") continue;
      r.headers.push_back(HttpHeader{name, value});
    }
    r.body = req.body;
    r.arrival = std::chrono::steady_clock::now();

    // The responder is copied out under the lock and called after it is dropped, so it may block
    // or call requests() without deadlock.
    Responder responder;
    {
      std::lock_guard<std::mutex> lock(mu);
      recorded.push_back(r);
      arrived.notify_all();
      // Exact routes are searched first, then prefix routes, each from newest to oldest, and the
      // first match stays. An exact "/api/repos" therefore beats a prefix "/api/" added later.
      for (bool prefixRoutes : {false, true}) {
        for (auto it = routes.rbegin(); it != routes.rend() && !responder; ++it) {
          if (it->prefix == prefixRoutes && it->matches(r)) responder = it->responder;
        }
      }
    }
    StandInResponse out;
    if (responder) {
      out = responder(r);
    } else {
      out = StandInResponse{404, {{"Content-Type", "text/plain; charset=utf-8"}}, "404 page not found\n"};
    }
    res.status = out.status;
    for (const auto& h : out.headers) res.headers.emplace(h.name, h.value);
    if (out.cutShort) {
      // The provider runs after handle() has returned, so it shares ownership of the body.
      auto partial = std::make_shared<std::string>(std::move(out.body));
      // The announced length is always more than the body: 3 bytes are announced as 22, and an
      // empty body as 16. The next call starts at offset 3, finds nothing left and returns false,
      // which ends the connection.
      res.set_content_provider(partial->size() * 2 + 16, res.get_header_value("Content-Type"),
                               [partial](size_t offset, size_t, httplib::DataSink& sink) {
                                 if (offset < partial->size()) {
                                   sink.write(partial->data() + offset, partial->size() - offset);
                                   return true;
                                 }
                                 return false;  // the rest never comes: the connection is closed
                               });
      return;
    }
    res.body = std::move(out.body);
  }
};

StandInServer::StandInServer(Scheme scheme) : impl_(std::make_unique<Impl>()), scheme_(scheme) {}

StandInServer::~StandInServer() { stop(); }

StandInServer& StandInServer::on(std::string method, std::string path, Responder responder) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->routes.push_back(Impl::Route{std::move(method), std::move(path), std::move(responder), false});
  return *this;
}

StandInServer& StandInServer::onPrefix(std::string method, std::string prefix, Responder responder) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->routes.push_back(Impl::Route{std::move(method), std::move(prefix), std::move(responder), true});
  return *this;
}

void StandInServer::start() { start(0); }

void StandInServer::start(int port) {
  // stop() resets the server, so starting again after a stop is allowed; routes and recorded
  // requests are kept.
  if (impl_->server) throw std::logic_error("StandInServer started twice");
  if (scheme_ == Scheme::Https) {
    const TestCA& ca = TestCA::get();
    impl_->server = std::make_unique<WideBacklog<httplib::SSLServer>>(ca.certFile().c_str(), ca.keyFile().c_str());
  } else {
    impl_->server = std::make_unique<WideBacklog<httplib::Server>>();
  }
  httplib::Server& s = *impl_->server;
  if (!s.is_valid()) throw std::runtime_error("StandInServer: cannot set up TLS");
  // httplib takes ownership of the queue and deletes it after shutting it down.
  s.new_task_queue = [] { return new ThreadPerConnection(); };
  s.set_tcp_nodelay(true);
  if (keepAlive_) {
    s.set_keep_alive_max_count(1000000);
    s.set_keep_alive_timeout(60);
  } else {
    s.set_keep_alive_max_count(1);  // every answer closes its connection
    s.set_keep_alive_timeout(1);
  }
  auto handler = [this](const httplib::Request& req, httplib::Response& res) { impl_->handle(req, res); };
  // In these regular expressions '.' does not match a line break, which a decoded path may
  // contain, so this class matches any character.
  const std::string anyPath = "[\\s\\S]*";
  s.Get(anyPath, handler);
  s.Post(anyPath, handler);
  s.Put(anyPath, handler);
  s.Patch(anyPath, handler);
  s.Delete(anyPath, handler);
  s.Options(anyPath, handler);
  // Both ways of binding report failure as a value that is not positive, so one check covers them.
  port_ = port == 0 ? s.bind_to_any_port(address_) : (s.bind_to_port(address_, port) ? port : -1);
  if (port_ <= 0) throw std::runtime_error("StandInServer: cannot bind " + address_);
  // The cast is unchecked, so this choice must match the type constructed above for the same
  // scheme.
  if (scheme_ == Scheme::Https) {
    static_cast<WideBacklog<httplib::SSLServer>&>(s).widenBacklog();
  } else {
    static_cast<WideBacklog<httplib::Server>&>(s).widenBacklog();
  }
  // The port is already bound here, and start() then waits for the accept loop, so a stop()
  // straight afterwards finds a running server.
  impl_->thread = std::thread([&s] { s.listen_after_bind(); });
  while (!s.is_running()) std::this_thread::sleep_for(std::chrono::microseconds(100));
}

void StandInServer::stop() {
  // Stopping joins every connection thread, so a responder still waiting at the gate would block
  // it for good.
  release();
  if (!impl_->server) return;
  impl_->server->stop();
  // The thread uses the server by reference, so it must end before the server is destroyed.
  if (impl_->thread.joinable()) impl_->thread.join();
  impl_->server.reset();
}

std::string StandInServer::hostPort() const { return address_ + ":" + std::to_string(port_); }

std::string StandInServer::baseURL() const {
  return (scheme_ == Scheme::Https ? "https://" : "http://") + hostPort();
}

std::vector<RecordedRequest> StandInServer::requests() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->recorded;
}

std::vector<RecordedRequest> StandInServer::requestsTo(std::string_view path) const {
  std::vector<RecordedRequest> out;
  for (auto& r : requests()) {
    // Moves out of the copy made by requests(), so the record itself is untouched.
    if (r.path == path) out.push_back(std::move(r));
  }
  return out;
}

std::vector<RecordedRequest> StandInServer::waitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(impl_->mu);
  // A time-out is not reported: the result may hold fewer than n requests, so callers check its
  // size. Requests removed by clear() no longer count.
  impl_->arrived.wait_for(lock, timeout, [&] { return impl_->recorded.size() >= n; });
  return impl_->recorded;
}

void StandInServer::clear() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->recorded.clear();
}

Responder StandInServer::reply(int status, std::string body, std::string contentType) {
  return [status, body = std::move(body), contentType = std::move(contentType)](const RecordedRequest&) {
    StandInResponse r{status, {}, body};
    if (!contentType.empty()) r.headers.push_back(HttpHeader{"Content-Type", contentType});
    return r;
  };
}

Responder StandInServer::hang(StandInResponse after) {
  // The responder keeps a plain pointer to this server's state, so it must not be called after
  // this server is destroyed.
  Impl* impl = impl_.get();
  return [impl, after = std::move(after)](const RecordedRequest&) {
    std::unique_lock<std::mutex> lock(impl->gateMu);
    impl->gate.wait(lock, [&] { return impl->released; });
    return after;
  };
}

void StandInServer::release() {
  std::lock_guard<std::mutex> lock(impl_->gateMu);
  // Set under the gate's lock, so a responder between testing the flag and going to sleep cannot
  // miss the wake-up.
  impl_->released = true;
  impl_->gate.notify_all();
}

int unusedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system pick a free port, which getsockname() then reads back into addr.
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("unusedPort: cannot bind 127.0.0.1");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace tovan::testing
