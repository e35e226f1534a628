// The relay's deliveries to listeners: a fixed set of worker threads POSTs
// each (URL, body) pair from a bounded queue, so the handler that queued them
// answers Forgejo at once whatever the listeners do. Every POST is bounded by
// a time-out and signed with the fleet secret when there is one. A POST that
// failed before it was sent (connection refused, host unreachable) is tried
// again a few times within a short bound; one that was sent is never repeated.
// Failures are logged with the listener's URL.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/http_client.h"

namespace tovan::relay {

struct FanOutSettings {
  size_t workers = 16;                                       // POSTs in flight at most
  size_t maxQueued = 10000;                                  // beyond: dropped and logged
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};  // each POST
  int connectAttempts = 3;                                   // tries of a POST never sent
  std::chrono::milliseconds retryPause{std::chrono::milliseconds(200)};  // between them
  // Told of each POST's end (for the metrics): the event type, whether the
  // listener took it (an answer below 300), and the time since the delivery
  // arrived.
  std::function<void(const std::string& event, bool delivered, std::chrono::duration<double> sinceArrival)> onDone;
};

class FanOut {
 public:
  FanOut(FanOutSettings settings, std::string fleetSecret);
  ~FanOut();  // stop(): queued POSTs are dropped, those in flight end first
  FanOut(const FanOut&) = delete;
  FanOut& operator=(const FanOut&) = delete;

  // Queues one POST per URL; returns at once. `event` is the event type the
  // body carries, for `onDone`.
  void deliver(const std::vector<std::string>& urls, const std::string& body, const std::string& deliveryId,
               const std::string& event = "");
  void stop();

 private:
  struct Job {
    std::string url;
    std::shared_ptr<const std::string> body;
    std::string deliveryId;
    std::string event;
    std::chrono::steady_clock::time_point arrived;
  };
  void done(const Job& job, bool delivered) const;
  void work();
  void post(const Job& job);

  const FanOutSettings settings_;
  const std::string secret_;
  const HttpClient client_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<Job> queue_;
  bool stopping_ = false;
  std::vector<std::thread> workers_;
};

}  // namespace tovan::relay
