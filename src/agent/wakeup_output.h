// Where WAKEUP lines go: one file descriptor (the process's standard output,
// which is the output file when there is one). Each line is handed to the
// system in one write, under a lock, so lines from concurrent requests never
// mix, and it is in the file before the caller answers.
#pragma once

#include <mutex>
#include <string_view>

#include "core/error.h"

namespace tovan::agent {

class WakeupOutput {
 public:
  explicit WakeupOutput(int fd = 1) : fd_(fd) {}

  // Writes "WAKEUP " + payload + "\n".
  Error writeLine(std::string_view payload);

 private:
  std::mutex mu_;
  int fd_;
};

}  // namespace tovan::agent
