// For stand-in processes that serve until they are told to stop: SIGINT and
// SIGTERM are blocked, so that no server thread takes them, and the main
// thread waits for one.
//
//   tovan::testing::StopSignals stop;  // first, before any thread starts
//   ... start the stand-ins ...
//   stop.wait();
#pragma once

#include <csignal>

namespace tovan::testing {

class StopSignals {
 public:
  // Blocks both in the calling thread and every thread it starts later.
  StopSignals();
  // Returns the signal that came.
  int wait() const;

 private:
  sigset_t set_;
};

}  // namespace tovan::testing
