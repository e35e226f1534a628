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
  // Extra "NAME=value" entries added to (or replacing in) the inherited
  // environment, which reaches the child without the program's own secret
  // variables and with only the absolute entries of PATH (child_environment.h).
  std::vector<std::string> extraEnv;
};

struct ProcessResult {
  std::string out;   // captured stdout (or combined output)
  std::string err;   // captured stderr (Capture only)
  int exitCode = -1; // -1 when it never ran or died by a signal
  int signal = 0;    // the signal that ended it, if one did
  // Empty on exit status 0. Otherwise, as Go words it:
  //   `exec: "git": executable file not found in $PATH`, "exit status 2",
  //   "signal: killed".
  Error error;
};

// Runs argv[0] (looked up in PATH's absolute directories when it holds no
// '/') with the arguments,
// waits for it and returns what it printed and how it ended.
ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

struct PipelineResult {
  ProcessResult producer;  // out and err stay empty: nothing of it is captured
  ProcessResult consumer;  // err holds the consumer's captured stderr
};

// Runs `producer | consumer`, both without a shell: the producer reads
// /dev/null and writes its stderr straight to ours (as it happens), its
// stdout feeds the consumer's stdin through a pipe that we never read, and
// the consumer writes its stdout straight to ours while its stderr is
// captured. Nothing passes through this process's memory. A producer that
// cannot start leaves the consumer unstarted; a consumer that cannot start
// leaves the producer to run to its end into nothing. A producer whose
// reader ended early dies of SIGPIPE (its `signal`).
PipelineResult runPipeToStdout(const std::vector<std::string>& producer, const std::vector<std::string>& consumer);

}  // namespace tovan
