// Standard input and output of `agent mcp` belong to the protocol alone. The
// protocol keeps private copies of both; the process's own descriptors point
// at /dev/null (input) and standard error (output), so that nothing a
// command or a child process prints can reach the client as a message, and
// no command can read the client's messages. What a tool's command prints is
// caught per call instead.
#pragma once

#include <functional>
#include <string>

#include "core/result.h"

namespace tovan::agent {

class ProtocolStdio {
 public:
  ProtocolStdio() = default;
  ~ProtocolStdio();  // gives standard input and output back
  ProtocolStdio(const ProtocolStdio&) = delete;
  ProtocolStdio& operator=(const ProtocolStdio&) = delete;

  Error open();
  int in() const { return in_; }
  int out() const { return out_; }

 private:
  int in_ = -1;
  int out_ = -1;
};

// Runs `run` with standard output (C stdio, iostreams and descriptor 1, so
// child processes too) going into a buffer, and returns what it printed.
// Afterwards descriptor 1 points where it pointed before.
std::string captureStandardOutput(const std::function<void()>& run);

}  // namespace tovan::agent
