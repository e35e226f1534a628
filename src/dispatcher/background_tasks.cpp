// Thread-per-task runner with reaping.
#include "dispatcher/background_tasks.h"

namespace tovan::dispatcher {

// Runs each task on its own thread and tracks the threads in a list guarded by mu_. Starting a
// task also moves finished threads out of the list and joins them after unlocking.
void BackgroundTasks::start(std::function<void()> task) {
  std::list<Task> finished;
  {
    std::lock_guard lock(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      if (it->done->load()) {
        auto next = std::next(it);
        finished.splice(finished.end(), tasks_, it);
        it = next;
      } else {
        ++it;
      }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back(Task{std::thread([task = std::move(task), done] {
                            task();
                            done->store(true);
                          }),
                          done});
  }
  for (auto& t : finished) t.thread.join();
}

void BackgroundTasks::wait() {
  // A running task may call start(), so the list is checked again until empty; joining without mu_
  // lets that call proceed.
  for (;;) {
    std::list<Task> running;
    {
      std::lock_guard lock(mu_);
      if (tasks_.empty()) return;
      running.swap(tasks_);
    }
    for (auto& t : running) t.thread.join();
  }
}

}  // namespace tovan::dispatcher
