// The delivery ids (X-Tovan-Delivery) whose notification the listener has
// written, kept for as long as a sender goes on trying one (24 hours), so
// that a delivery tried again after its answer was lost (a time-out, a relay
// or dispatcher restarted) is answered without a second WAKEUP line. The ids
// are kept in a 0600 file beside the output file ("<log-file>.deliveries",
// one "<unix seconds> <id>" line each), so they outlive a restart of the
// listener; without an output file they are kept in memory only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/error.h"
#include "core/record_log.h"

namespace tovan::agent {

inline constexpr std::chrono::hours kDeliveryMemory{24};

class WrittenDeliveries {
 public:
  // `path` empty: memory only. `now` gives Unix seconds.
  WrittenDeliveries(std::string path, std::function<int64_t()> now);

  // Restores the file's ids that are still within the memory; returns the
  // lines to say (a file that someone else could have written is not used).
  std::vector<std::string> load();

  // Runs `write` unless `id` was written before; an id is recorded only
  // when `write` succeeds. Deliveries with ids run one at a time, so two
  // tries of one delivery arriving together write it once. Returns whether
  // `write` ran, and its error.
  struct Outcome {
    bool repeat = false;
    Error error;
  };
  Outcome once(const std::string& id, const std::function<Error()>& write);

 private:
  void compactLocked();

  std::function<int64_t()> now_;
  std::unique_ptr<RecordLog> file_;  // null: memory only
  std::mutex mu_;
  std::unordered_map<std::string, int64_t> written_;
};

}  // namespace tovan::agent
