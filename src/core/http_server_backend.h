// The engine behind HttpServer, built as a separately loaded module so that
// commands which never listen do not load the server library and its TLS and
// compression dependencies at start-up.
#pragma once

#include <chrono>
#include <string>

#include "core/error.h"
#include "core/http_server.h"

namespace tovan {

class HttpServerBackend {
 public:
  virtual ~HttpServerBackend() = default;
  virtual void handle(std::string path, HttpHandler handler) = 0;
  virtual Error listen(const std::string& host, int port) = 0;
  virtual int port() const = 0;
  virtual void serve() = 0;
  virtual void start() = 0;
  virtual void close() = 0;
  virtual bool shutdown(std::chrono::milliseconds limit) = 0;
};

}  // namespace tovan

// Exported by the module; the caller owns the result.
extern "C" tovan::HttpServerBackend* tovan_new_http_server_backend();
