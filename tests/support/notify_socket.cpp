// The stand-in notification socket.
#include "support/notify_socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

namespace tovan::testing {

// Binds a Unix datagram socket to a path in the constructor and hands out one message per next()
// call, since datagrams keep their boundaries. The destructor closes the descriptor and removes
// the path again.
NotifySocket::NotifySocket(const std::string& path) : path_(path) {
  sockaddr_un addr{};
  // The >= keeps a byte for the terminating zero that the memcpy below copies too: with Linux's
  // 108-byte sun_path, 107 characters still fit and 108 throw.
  if (path.size() >= sizeof addr.sun_path) throw std::runtime_error("notify socket path too long: " + path);
  fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  ::unlink(path.c_str());
  // bind() fails on a path that already exists, even a stale socket file, hence the unlink just
  // before.
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw std::runtime_error("bind " + path + ": " + std::strerror(errno));
  }
}

NotifySocket::~NotifySocket() {
  if (fd_ >= 0) ::close(fd_);
  ::unlink(path_.c_str());
}

std::optional<std::string> NotifySocket::next(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
  char buf[4096];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n < 0) return std::nullopt;
  return std::string(buf, static_cast<size_t>(n));
}

}  // namespace tovan::testing
