// A sync loop's kept position in a file of its own (mode 0600): the
// "next_batch" to resume from and the ids of the events already acted on
// (kept for a day), so a restarted loop neither skips what was posted while
// it was down nor acts twice on what it saw before. The wakeup listener keeps
// one per slot; the dispatcher keeps the same in its state file instead.
//
//   {"next_batch": "s72_...", "handled_events": {"$ev1": "2027-01-02T03:04:05Z"}}
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "core/error.h"
#include "core/time.h"

namespace tovan::matrix {

class PositionFile {
 public:
  static constexpr std::chrono::hours kKeepHandled{24};

  // Reads `path`; a missing file is an empty position (a first start). A
  // file that cannot be read or parsed is logged through `problem` and
  // treated as missing.
  PositionFile(std::string path, std::string* problem = nullptr);

  const std::string& path() const { return path_; }
  std::string nextBatch() const;
  bool handled(const std::string& eventID) const;
  // Each saves the file at once (errors are returned, the memory keeps the change).
  Error recordHandled(const std::string& eventID);
  Error recordPosition(const std::string& nextBatch);

 private:
  Error saveLocked() const;

  const std::string path_;
  mutable std::mutex mu_;
  std::string nextBatch_;
  std::map<std::string, Time> handled_;
};

}  // namespace tovan::matrix
