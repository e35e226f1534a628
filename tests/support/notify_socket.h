// A datagram socket standing in for systemd's notification socket: a test
// binds it, hands its path to a service as NOTIFY_SOCKET, and reads what the
// service tells (sd_notify's "READY=1", "STOPPING=1", ...).
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace tovan::testing {

class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path);  // throws when it cannot bind
  ~NotifySocket();
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  const std::string& path() const { return path_; }
  // The next datagram, or nothing within `timeout`.
  std::optional<std::string> next(std::chrono::milliseconds timeout);

 private:
  std::string path_;
  int fd_ = -1;
};

}  // namespace tovan::testing
