// The shutdown trigger of the long-running services: SIGINT or SIGTERM (or a
// test) wakes one waiter once. The signal handler only writes a byte to a
// pipe, so it is safe at any instant; later signals are neither acted on nor
// end the process.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

#include "core/error.h"

namespace tovan {

class ShutdownSignal {
 public:
  ShutdownSignal();
  ~ShutdownSignal();  // later SIGINT/SIGTERM are ignored
  ShutdownSignal(const ShutdownSignal&) = delete;
  ShutdownSignal& operator=(const ShutdownSignal&) = delete;

  // Routes SIGINT and SIGTERM of the whole process to this object.
  Error catchSignals();
  // As if a signal had arrived.
  void trigger();
  // Wakes the waiter without a shutdown (the command ends for another reason).
  void cancel();
  // Blocks until trigger or cancel; true for a shutdown.
  bool wait();

 private:
  int readFd_ = -1;
  int writeFd_ = -1;
  bool catching_ = false;
};

// Runs `onShutdown` on a thread of its own once the signal comes. Leaving
// the scope without a signal cancels the wait; either way the thread is
// joined, so the task never outlives what it uses.
class ShutdownTask {
 public:
  ShutdownTask(ShutdownSignal& signal, std::function<void()> onShutdown);
  ~ShutdownTask() { join(); }
  ShutdownTask(const ShutdownTask&) = delete;
  ShutdownTask& operator=(const ShutdownTask&) = delete;

  // Cancels the wait unless the signal came, and waits for `onShutdown` to end.
  void join();

 private:
  ShutdownSignal& signal_;
  std::atomic<bool> woken_{false};
  std::thread thread_;
};

}  // namespace tovan
