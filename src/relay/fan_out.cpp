// The worker threads of the fan-out and the POST with its retry rule.
#include "relay/fan_out.h"

#include <fmt/format.h>

#include "core/log.h"
#include "identity/hop_signature.h"

namespace tovan::relay {

// The threads start in the constructor's body, once mu_, wake_ and queue_ exist, because work()
// uses them from its first step.
FanOut::FanOut(FanOutSettings settings, std::string fleetSecret)
    : settings_(settings), secret_(std::move(fleetSecret)), client_(settings.timeout) {
  for (size_t i = 0; i < settings_.workers; ++i) workers_.emplace_back([this] { work(); });
}

FanOut::~FanOut() { stop(); }

// Clearing the queue under the lock leaves the workers only the POSTs they already hold, and the
// joins wait for those. A second call returns at stopping_, so the destructor may follow an
// explicit stop().
void FanOut::stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    queue_.clear();
  }
  wake_.notify_all();
  for (auto& t : workers_) t.join();
}

void FanOut::deliver(const std::vector<std::string>& urls, const std::string& body, const std::string& deliveryId,
                     const std::string& event) {
  const auto arrived = std::chrono::steady_clock::now();
  // The jobs share this one copy of the body, however many URLs there are.
  auto shared = std::make_shared<const std::string>(body);
  size_t dropped = 0;
  {
    std::lock_guard lock(mu_);
    for (const auto& url : urls) {
      // The bound is tested per URL with the lock held throughout: with 9998 jobs queued and
      // maxQueued at 10000, five URLs give two jobs and three drops. done() runs under mu_ here,
      // so onDone must not call back into this object.
      if (stopping_ || queue_.size() >= settings_.maxQueued) {
        ++dropped;
        done(Job{url, shared, deliveryId, event, arrived}, false);
        continue;
      }
      queue_.push_back(Job{url, shared, deliveryId, event, arrived});
    }
  }
  wake_.notify_all();
  if (dropped > 0) logf("relay: delivery {}: {} POSTs dropped, the queue is full", deliveryId, dropped);
}

void FanOut::work() {
  while (true) {
    Job job;
    {
      std::unique_lock lock(mu_);
      wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    post(job);
  }
}

void FanOut::post(const Job& job) {
  for (int attempt = 1;; ++attempt) {
    HttpRequest request{"POST", job.url, {{"Content-Type", "application/json"}}, *job.body};
    signHop(request, secret_);
    auto response = client_.send(request);
    if (response) {
      if (response->status >= 300) {
        logf("relay: delivery {} to {}: listener answered HTTP {}", job.deliveryId, job.url, response->status);
      }
      done(job, response->status < 300);
      return;
    }
    // Only a connection never made is safe to try again: the listener has
    // seen nothing of this request.
    const bool notSent = response.error().is(std::errc::connection_refused);
    if (!notSent || attempt >= settings_.connectAttempts) {
      logf("relay: delivery {} to {} failed: {}", job.deliveryId, job.url, response.error().message());
      done(job, false);
      return;
    }
    {
      std::unique_lock lock(mu_);
      // The predicate looks at stopping_ alone, so the notify of a deliver() does not cut the
      // pause short, while stop() ends it at once.
      if (wake_.wait_for(lock, settings_.retryPause, [this] { return stopping_; })) return;
    }
  }
}

void FanOut::done(const Job& job, bool delivered) const {
  if (settings_.onDone) settings_.onDone(job.event, delivered, std::chrono::steady_clock::now() - job.arrived);
}

}  // namespace tovan::relay
