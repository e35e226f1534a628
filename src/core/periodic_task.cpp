// Periodic task over a condition variable, so stop() needs no waiting out.
#include "core/periodic_task.h"

namespace tovan {

PeriodicTask::PeriodicTask(std::chrono::milliseconds period, std::function<void()> tick) {
  thread_ = std::thread([this, period, tick = std::move(tick)] {
    auto next = std::chrono::steady_clock::now() + period;
    std::unique_lock lock(mu_);
    for (;;) {
      if (wake_.wait_until(lock, next, [this] { return stopping_; })) return;
      lock.unlock();
      tick();
      lock.lock();
      next += period;
      // A tick that outlasted its period does not cause a burst.
      auto now = std::chrono::steady_clock::now();
      if (next < now) next = now + period;
    }
  });
}

PeriodicTask::~PeriodicTask() { stop(); }

void PeriodicTask::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

}  // namespace tovan
