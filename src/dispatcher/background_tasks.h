// Background tasks (queue drains) that the dispatcher starts and must not
// outlive: each runs on its own thread, finished threads are reaped at the
// next start, and wait() or the destructor joins whatever still runs.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace tovan::dispatcher {

class BackgroundTasks {
 public:
  BackgroundTasks() = default;
  ~BackgroundTasks() { wait(); }
  BackgroundTasks(const BackgroundTasks&) = delete;
  BackgroundTasks& operator=(const BackgroundTasks&) = delete;

  void start(std::function<void()> task);
  // Joins every task started so far (and any they start meanwhile).
  void wait();

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::list<Task> tasks_;
};

}  // namespace tovan::dispatcher
