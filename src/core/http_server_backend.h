// The engine behind HttpServer, built as a separately loaded module so that
// commands which never listen do not load the server library and its TLS and
// compression dependencies at start-up.
//
// The program may carry its own copy of the C++ runtime (tovan links it
// statically) while the module and cpp-httplib use the shared one, so only
// plain values cross this interface: no exception unwinds across it in either
// direction (the methods are noexcept, and HttpServer wraps every handler so
// it cannot throw), no type is compared by its RTTI, no stream is shared, and
// an error's system code is rebuilt on the caller's side.
#pragma once

#include <chrono>
#include <string>

#include "core/error.h"
#include "core/http_server.h"

namespace tovan {

class HttpServerBackend {
 public:
  virtual ~HttpServerBackend() = default;
  virtual void handle(std::string path, HttpHandler handler) noexcept = 0;
  // Answers every path no handle() declares (without it: 404 "404 page not found").
  virtual void handleUndeclared(HttpHandler handler) noexcept = 0;
  virtual void setLimits(const ServerLimits& limits) noexcept = 0;
  virtual Error listen(const std::string& host, int port) noexcept = 0;
  virtual int port() const noexcept = 0;
  virtual void serve() noexcept = 0;
  virtual void start() noexcept = 0;
  virtual void close() noexcept = 0;
  virtual bool shutdown(std::chrono::milliseconds limit) noexcept = 0;
};

}  // namespace tovan

// Exported by the module; the caller owns the result.
extern "C" tovan::HttpServerBackend* tovan_new_http_server_backend() noexcept;
