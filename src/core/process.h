// Child processes started without a shell.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/error.h"

namespace tovan {

enum class ProcessOutput {
  Capture,          // stdout and stderr captured separately
  Combined,         // stdout and stderr captured together, in order, into `out`
  PassThrough,      // both go to this process's own stdout and stderr
  CaptureStdout,    // stdout captured, stderr passed through
};

struct ProcessOptions {
  ProcessOutput output = ProcessOutput::Capture;
  // Bytes fed on standard input; when absent, standard input is /dev/null.
  std::optional<std::string> input;
  // Working directory; empty keeps the current one.
  std::string cwd;
  // Extra "NAME=value" entries added to (or replacing in) the inherited environment.
  std::vector<std::string> extraEnv;
};

struct ProcessResult {
  std::string out;   // captured stdout (or combined output)
  std::string err;   // captured stderr (Capture only)
  int exitCode = -1; // -1 when it never ran or died by a signal
  // Empty on exit status 0. Otherwise, as Go words it:
  //   `exec: "git": executable file not found in $PATH`, "exit status 2",
  //   "signal: killed".
  Error error;
};

// Runs argv[0] (looked up on PATH when it holds no '/') with the arguments,
// waits for it and returns what it printed and how it ended.
ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

}  // namespace tovan
