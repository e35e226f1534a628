// The protocol's private standard input and output (see mcp_stdio.h).
#include "agent/mcp_stdio.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "identity/os_error.h"

namespace tovan::agent {

ProtocolStdio::~ProtocolStdio() {
  std::fflush(stdout);
  if (in_ >= 0) {
    ::dup2(in_, 0);
    ::close(in_);
  }
  if (out_ >= 0) {
    ::dup2(out_, 1);
    ::close(out_);
  }
}

Error ProtocolStdio::open() {
  std::fflush(stdout);
  in_ = ::fcntl(0, F_DUPFD_CLOEXEC, 3);
  out_ = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  if (in_ < 0 || out_ < 0) return osError("dup", "standard input and output", errno);
  int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null < 0) return osError("open", "/dev/null", errno);
  const bool moved = ::dup2(null, 0) == 0 && ::dup2(2, 1) == 1;
  const int err = errno;
  ::close(null);
  if (!moved) return osError("dup2", "standard input and output", err);
  return {};
}

std::string captureStandardOutput(const std::function<void()>& run) {
  std::fflush(stdout);
  // An anonymous file rather than a pipe: a command may print more than a
  // pipe holds, and nobody reads while it runs.
  int sink = ::memfd_create("tovan-mcp-output", MFD_CLOEXEC);
  int saved = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
  if (sink < 0 || saved < 0 || ::dup2(sink, 1) != 1) {
    if (sink >= 0) ::close(sink);
    if (saved >= 0) ::close(saved);
    run();  // output goes where descriptor 1 points (standard error)
    return "";
  }
  run();
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  std::string text;
  char chunk[65536];
  ::lseek(sink, 0, SEEK_SET);
  for (;;) {
    ssize_t n = ::read(sink, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(chunk, static_cast<size_t>(n));
  }
  ::close(sink);
  return text;
}

}  // namespace tovan::agent
