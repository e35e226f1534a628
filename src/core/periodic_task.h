// A task repeated at a fixed period on its own thread until stopped (the
// relay refresh of the dispatcher and of the wakeup listener). The period is
// injected, so tests never wait for hours.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace tovan {

class PeriodicTask {
 public:
  // The first run is one period after the start.
  PeriodicTask(std::chrono::milliseconds period, std::function<void()> tick);
  ~PeriodicTask();  // stop()
  PeriodicTask(const PeriodicTask&) = delete;
  PeriodicTask& operator=(const PeriodicTask&) = delete;

  // Ends the waiting at once; a tick in progress runs to its end first.
  void stop();

 private:
  std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace tovan
