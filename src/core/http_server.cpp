// HttpServer: routes are collected here; the engine that listens and serves
// is loaded from the server module on first listen (see
// http_server_backend.h). Also the request and response helpers handlers use.
#include "core/http_server.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <mutex>
#include <utility>
#include <vector>

#include "core/access_table.h"
#include "core/http_server_backend.h"
#include "core/tunable.h"

#ifndef TOVAN_HTTPD_MODULE_NAME
#define TOVAN_HTTPD_MODULE_NAME "libtovan-httpd.so"
#endif
#ifndef TOVAN_HTTPD_INSTALL_DIR
#define TOVAN_HTTPD_INSTALL_DIR ""
#endif

namespace tovan {
namespace {

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Query-component decoding: "+" is a space, "%XX" a byte. False on a broken escape.
bool unescapeQuery(std::string_view in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      if (i + 2 >= in.size()) return false;
      int hi = hexValue(in[i + 1]);
      int lo = hexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return true;
}

// Peer and local addresses as text, IPv4-mapped IPv6 shown as plain IPv4.
using BackendFactory = HttpServerBackend* (*)();

// The module sits beside the executable (build tree, or an installed
// bin/ next to it), else in ../lib/tovan, else where the build installed it.
Result<BackendFactory> loadBackendFactory() {
  std::vector<std::string> candidates;
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    candidates.push_back((exe.parent_path() / TOVAN_HTTPD_MODULE_NAME).string());
    candidates.push_back((exe.parent_path().parent_path() / "lib" / "tovan" / TOVAN_HTTPD_MODULE_NAME).string());
  }
  if (std::string_view(TOVAN_HTTPD_INSTALL_DIR).size() > 0) {
    candidates.push_back(fmt::format("{}/{}", TOVAN_HTTPD_INSTALL_DIR, TOVAN_HTTPD_MODULE_NAME));
  }
  std::string why;
  for (const auto& path : candidates) {
    if (::access(path.c_str(), R_OK) != 0) continue;
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* e = dlerror();
      why = e ? e : "dlopen failed";
      continue;
    }
    if (auto f = reinterpret_cast<BackendFactory>(dlsym(handle, "tovan_new_http_server_backend"))) return f;
    why = fmt::format("{}: no server entry point", path);
  }
  if (!why.empty()) return Error::make(fmt::format("loading HTTP server module {}: {}", TOVAN_HTTPD_MODULE_NAME, why));
  // Say where it was looked for and where an installation puts it, so that
  // a binary copied on its own is not a mystery.
  std::string looked;
  for (const auto& path : candidates) looked += (looked.empty() ? "" : ", ") + path;
  return Error::make(fmt::format(
      "loading HTTP server module {}: not found (looked in: {}); the server commands need it beside the "
      "binary or in ../lib/tovan/ next to its directory, as `make install` lays them out "
      "(<prefix>/bin/tovan and <prefix>/lib/tovan/{})",
      TOVAN_HTTPD_MODULE_NAME, looked.empty() ? "nowhere: the program's own path is unknown" : looked,
      TOVAN_HTTPD_MODULE_NAME));
}

Result<BackendFactory> backendFactory() {
  // Never destroyed, for tasks that outlive `main`.
  static const auto* const factory = new Result<BackendFactory>(loadBackendFactory());
  return *factory;
}

// Handlers run on the module's threads, and the module cannot catch this
// program's exceptions soundly (each side may have its own C++ runtime; see
// http_server_backend.h), so a handler that throws is answered here, without
// internals.
HttpHandler answeringExceptions(HttpHandler handler) {
  return [handler = std::move(handler)](const ServerRequest& req, ServerResponse& res) noexcept {
    try {
      handler(req, res);
    } catch (...) {
      res = ServerResponse{};
      res.text(500, "internal server error");
    }
  };
}

// The module's error codes belong to its runtime's categories; the same code
// in this side's category compares as callers expect (err.is(...)).
Error withLocalCode(Error err) {
  if (!err || !err.code()) return err;
  return Error::system(std::error_code(err.code().value(), std::generic_category()), err.message());
}

}  // namespace

std::string ServerRequest::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (equalsIgnoreCase(h.name, name)) return h.value;
  }
  return "";
}

std::string ServerRequest::queryParam(std::string_view name) const {
  std::string_view rest = query;
  std::string key, value;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    if (!unescapeQuery(pair.substr(0, eq), key)) continue;
    if (key != name) continue;
    if (eq == std::string_view::npos) return "";
    if (!unescapeQuery(pair.substr(eq + 1), value)) continue;
    return value;
  }
  return "";
}

bool ServerRequest::fromLoopback() const {
  in_addr v4{};
  if (::inet_pton(AF_INET, remoteAddr.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, remoteAddr.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

void ServerResponse::setHeader(std::string name, std::string value) {
  for (auto& h : headers) {
    if (equalsIgnoreCase(h.name, name)) {
      h.value = std::move(value);
      std::erase_if(headers, [&](const HttpHeader& other) {
        return &other != &h && equalsIgnoreCase(other.name, h.name);
      });
      return;
    }
  }
  headers.push_back(HttpHeader{std::move(name), std::move(value)});
}

void ServerResponse::text(int code, std::string_view message) {
  status = code;
  setHeader("Content-Type", "text/plain; charset=utf-8");
  setHeader("X-Content-Type-Options", "nosniff");
  body.assign(message);
  body.push_back('\n');
}

void ServerResponse::json(int code, std::string_view text) {
  status = code;
  setHeader("Content-Type", "application/json");
  body.assign(text);
  body.push_back('\n');
}

ServerLimits ServerLimits::fromTunables() {
  ServerLimits l;
  l.readIdle = tunableDuration("http-read-idle", l.readIdle);
  l.headerDeadline = tunableDuration("http-header-deadline", l.headerDeadline);
  l.keepAliveIdle = tunableDuration("http-keep-alive-idle", l.keepAliveIdle);
  l.maxConnections = tunableCount("http-max-connections", l.maxConnections);
  l.bodyBudgetBytes = tunableCount("http-body-budget", l.bodyBudgetBytes);
  return l;
}

struct HttpServer::Impl {
  std::mutex mu;
  ServerLimits limits = ServerLimits::fromTunables();
  std::vector<std::pair<std::string, HttpHandler>> routes;  // until the engine exists
  // Set before listen and only read afterwards, by the handlers.
  std::shared_ptr<const AccessTable> access;
  std::function<void(const std::string&)> logRefusal;
  RequestObserver observer;
  std::unique_ptr<HttpServerBackend> engine;  // last: its threads go before the rest

  // The handler behind the access check.
  HttpHandler guarded(std::string route, HttpHandler handler) {
    return [this, route = std::move(route), handler = std::move(handler)](const ServerRequest& req,
                                                                          ServerResponse& res) {
      if (access) {
        AccessVerdict verdict = access->check(req);
        if (!verdict.admitted) {
          if (logRefusal) logRefusal(refusalLine(req, verdict));
          res.text(verdict.status, verdict.refusal);
          if (observer) observer(req, route, res.status, verdict.reason);
          return;
        }
      }
      handler(req, res);
      if (observer) observer(req, route, res.status, "");
    };
  }

  // The answer to a path no route declares, counted under one name.
  HttpHandler undeclared() {
    return [this](const ServerRequest& req, ServerResponse& res) {
      res.text(404, "404 page not found");
      if (observer) observer(req, kUndeclaredRoute, res.status, "");
    };
  }
};

HttpServer::HttpServer() : impl_(std::make_unique<Impl>()) {}

HttpServer::~HttpServer() = default;  // the engine closes itself and waits for its threads

void HttpServer::handle(std::string path, HttpHandler handler) {
  HttpHandler answering = answeringExceptions(impl_->guarded(path, std::move(handler)));
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (impl_->engine) {
    impl_->engine->handle(std::move(path), std::move(answering));
  } else {
    impl_->routes.emplace_back(std::move(path), std::move(answering));
  }
}

void HttpServer::restrict(std::shared_ptr<const AccessTable> table,
                          std::function<void(const std::string&)> logRefusal) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->access = std::move(table);
  impl_->logRefusal = std::move(logRefusal);
}

void HttpServer::observe(RequestObserver observer) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->observer = std::move(observer);
}

void HttpServer::setLimits(const ServerLimits& limits) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->limits = limits;
  if (impl_->engine) impl_->engine->setLimits(limits);
}

Error HttpServer::listen(const std::string& host, int port) {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (!impl_->engine) {
      auto factory = backendFactory();
      if (!factory) return factory.error();
      impl_->engine.reset((*factory)());
      if (!impl_->engine) return Error::make("starting the HTTP server engine: out of memory");
      impl_->engine->setLimits(impl_->limits);
      for (auto& [path, handler] : impl_->routes) impl_->engine->handle(path, std::move(handler));
      impl_->engine->handleUndeclared(answeringExceptions(impl_->undeclared()));
      impl_->routes.clear();
    }
  }
  return withLocalCode(impl_->engine->listen(host, port));
}

HttpServerBackend* HttpServer::engine() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->engine.get();
}

int HttpServer::port() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->engine ? impl_->engine->port() : -1;
}

void HttpServer::serve() {
  HttpServerBackend* e = engine();
  if (e) e->serve();
}

void HttpServer::start() {
  HttpServerBackend* e = engine();
  if (e) e->start();
}

void HttpServer::close() {
  HttpServerBackend* e = engine();
  if (e) e->close();
}

bool HttpServer::shutdown(std::chrono::milliseconds limit) {
  HttpServerBackend* e = engine();
  return e ? e->shutdown(limit) : true;
}

}  // namespace tovan
