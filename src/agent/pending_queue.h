// The buffer behind the listener's "/pending": recent notifications kept for
// an agent that was not watching its WAKEUP file. After each drain it takes
// nothing for `ttl` (the agent that drained is reading the file meanwhile).
// It is bounded: when an agent never drains, the oldest notifications go.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovan::agent {

// How much the buffer holds before the oldest notifications go.
struct PendingLimits {
  size_t maxEntries = 1000;
  size_t maxBytes = size_t{32} << 20;
};

class PendingQueue {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Limits = PendingLimits;

  // `warn` receives one line (without line feed) the first time notifications
  // are dropped for want of room since the last drain.
  PendingQueue(std::chrono::milliseconds ttl, Clock now, Limits limits = {},
               std::function<void(std::string_view)> warn = {});

  // Keeps the raw bytes unless a drain happened less than (or exactly) `ttl` ago.
  void Enqueue(std::string raw);
  // Takes everything, oldest first, and starts a new `ttl` window.
  std::vector<std::string> Drain();

 private:
  std::mutex mu_;
  std::deque<std::string> events_;
  size_t bytes_ = 0;
  std::optional<std::chrono::steady_clock::time_point> lastDrain_;
  bool overflowing_ = false;  // dropped since the last drain (warned once)
  const std::chrono::milliseconds ttl_;
  const Clock now_;
  const Limits limits_;
  const std::function<void(std::string_view)> warn_;
};

// The "/pending" answer: a JSON array of the notifications, each written
// compactly with the program's escaping. A notification that is not one JSON
// value (an empty body, plain text) becomes a JSON string holding its text,
// so it neither breaks the array nor takes the others with it.
std::string pendingAnswer(const std::vector<std::string>& notifications);

}  // namespace tovan::agent
