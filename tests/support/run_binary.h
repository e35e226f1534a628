// Running the real tovan binary (TOVAN_BINARY) as a child process, either to
// completion (runTovan) or in the background for services such as
// `tovan dispatcher run` (startTovan).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tovan::testing {

struct RunOptions {
  // Changes to the inherited environment: a value sets, std::nullopt unsets.
  std::map<std::string, std::optional<std::string>> env;
  std::string cwd;                       // empty: this process's directory
  std::optional<std::string> stdinText;  // absent: /dev/null
  // runTovan kills the child (SIGKILL) after this long and reports timedOut.
  std::chrono::milliseconds timeout = std::chrono::seconds(60);
};

struct RunResult {
  std::string out;
  std::string err;
  int exitCode = -1;  // -1 when killed by a signal or not started
  int signal = 0;     // the signal that ended it, if any
  bool timedOut = false;
};

// A child running in the background; killed (SIGKILL) and reaped on destruction.
class BackgroundProcess {
 public:
  // Starts argv (argv[0] is a path or a name on PATH). Throws std::runtime_error
  // when it cannot be started.
  BackgroundProcess(std::vector<std::string> argv, RunOptions options = {});
  ~BackgroundProcess();
  BackgroundProcess(const BackgroundProcess&) = delete;
  BackgroundProcess& operator=(const BackgroundProcess&) = delete;

  pid_t pid() const { return pid_; }
  void signal(int sig) const;
  bool running();

  // Output so far (complete once the process has ended and wait() returned).
  std::string out() const;
  std::string err() const;
  // Waits until stdout or stderr contains `text`; false on time-out or if the
  // process ends without printing it.
  bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Waits for the end (SIGKILL after `timeout`, reported as timedOut).
  RunResult wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Sends `sig`, then waits as wait() does.
  RunResult stop(int sig = SIGTERM, std::chrono::milliseconds timeout = std::chrono::seconds(30));

  struct Io;  // output buffers shared with the reader thread

 private:
  std::shared_ptr<Io> io_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

// Runs `tovan args...` to completion.
RunResult runTovan(std::vector<std::string> args, RunOptions options = {});
// Starts `tovan args...` in the background.
std::unique_ptr<BackgroundProcess> startTovan(std::vector<std::string> args, RunOptions options = {});

// Path of the binary under test.
std::string tovanBinary();

}  // namespace tovan::testing
