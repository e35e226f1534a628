// Self-pipe signal delivery.
#include "core/shutdown_signal.h"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

#include <system_error>

namespace tovan {

namespace {

constexpr char kShutdown = 's';
constexpr char kCancel = 'c';

// The handler receives nothing but the signal number, so the descriptor it writes to lives here;
// -1 means no pipe is attached.
std::atomic<int> signalWriteFd{-1};

extern "C" void onShutdownSignal(int) {
  // The handler can interrupt code that is about to read errno, so the write must leave it as
  // found.
  int saved = errno;
  int fd = signalWriteFd.load();
  if (fd >= 0) {
    char byte = kShutdown;
    [[maybe_unused]] ssize_t n = ::write(fd, &byte, 1);
  }
  errno = saved;
}

Error sigactionError(int err) {
  std::error_code code(err, std::generic_category());
  std::string text = code.message();
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return Error::system(code, "sigaction: " + text);
}

// Only an interrupted write is retried. A full pipe drops the byte, but the bytes already queued
// will still wake the reader.
void writeByte(int fd, char byte) {
  while (::write(fd, &byte, 1) < 0 && errno == EINTR) {
  }
}

}  // namespace

// If the pipe cannot be made, both descriptors stay -1, which the other methods test for.
ShutdownSignal::ShutdownSignal() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    readFd_ = fds[0];
    writeFd_ = fds[1];
    // The reader blocks; only the writer (used in the handler) must never block.
    ::fcntl(readFd_, F_SETFL, ::fcntl(readFd_, F_GETFL) & ~O_NONBLOCK);
  }
}

ShutdownSignal::~ShutdownSignal() {
  if (catching_) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGINT, &ignore, nullptr);
    ::sigaction(SIGTERM, &ignore, nullptr);
    // Cleared before the pipe is closed, so a handler that starts later does not pick up a closed
    // descriptor.
    signalWriteFd.store(-1);
  }
  if (readFd_ >= 0) ::close(readFd_);
  if (writeFd_ >= 0) ::close(writeFd_);
}

Error ShutdownSignal::catchSignals() {
  if (writeFd_ < 0) return Error::make("creating signal pipe failed");
  // Stored before the handler is installed, so the first signal already finds the pipe.
  signalWriteFd.store(writeFd_);
  struct sigaction action {};
  action.sa_handler = onShutdownSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  if (::sigaction(SIGINT, &action, nullptr) != 0) return sigactionError(errno);
  if (::sigaction(SIGTERM, &action, nullptr) != 0) return sigactionError(errno);
  catching_ = true;
  return {};
}

void ShutdownSignal::trigger() {
  if (writeFd_ >= 0) writeByte(writeFd_, kShutdown);
}

void ShutdownSignal::cancel() {
  if (writeFd_ >= 0) writeByte(writeFd_, kCancel);
}

// Consumes one byte per call. A trigger sent before the wait stays in the pipe and is not lost; a
// missing pipe or a failed read gives false, like a cancel.
bool ShutdownSignal::wait() {
  if (readFd_ < 0) return false;
  char byte = 0;
  for (;;) {
    ssize_t n = ::read(readFd_, &byte, 1);
    if (n == 1) return byte == kShutdown;
    if (n < 0 && errno == EINTR) continue;
    return false;
  }
}

ShutdownTask::ShutdownTask(ShutdownSignal& signal, std::function<void()> onShutdown) : signal_(signal) {
  thread_ = std::thread([this, onShutdown = std::move(onShutdown)] {
    const bool shuttingDown = signal_.wait();
    woken_ = true;
    if (shuttingDown) onShutdown();
  });
}

void ShutdownTask::join() {
  if (!thread_.joinable()) return;
  // If a shutdown byte is already queued, the thread reads it before this cancel, so the shutdown
  // still runs.
  if (!woken_) signal_.cancel();
  thread_.join();
}

}  // namespace tovan
