// `wakeup_wait`: the notifications that reached the slot's wakeup listener
// since the previous call. The first call takes what the listener buffered
// for "/pending"; from then on the lines the listener appends to its WAKEUP
// file are followed from that moment, as the agent's monitor would follow
// them (polling "/pending" again would lose notifications: after a drain the
// listener buffers nothing for ten minutes). Each notification once, oldest
// first.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace tovan::agent {

class WakeupWaiter {
 public:
  // `listenerURL` is the listener's base URL ("http://127.0.0.1:20000"),
  // `wakeupFile` the file it writes WAKEUP lines to.
  WakeupWaiter(std::string listenerURL, std::string wakeupFile,
               std::chrono::milliseconds pollInterval = std::chrono::milliseconds(100));

  // Waits up to `timeout` for at least one notification; an empty list when
  // none came. Each element is the parsed JSON of one WAKEUP line (a line
  // that is not JSON comes as its text). `stop`, asked at every poll, ends
  // the wait early (the client cancelled the call).
  Result<std::vector<OrderedJson>> wait(std::chrono::milliseconds timeout,
                                        const std::function<bool()>& stop = {});

 private:
  Result<std::vector<OrderedJson>> start();
  // Whole lines appended since the last read, as notifications.
  std::vector<OrderedJson> readNew();
  int64_t fileSize() const;

  const std::string listenerURL_;
  const std::string wakeupFile_;
  const std::chrono::milliseconds pollInterval_;
  bool started_ = false;
  int64_t offset_ = 0;
  std::string partial_;  // the start of a line not yet ended
};

}  // namespace tovan::agent
