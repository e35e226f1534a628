// Child processes started with posix_spawn, never through a shell. One poll
// loop feeds standard input and drains stdout/stderr together, so a child that
// writes a lot before reading its input cannot deadlock against us.
#include "core/process.h"

#include "core/child_environment.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tovan {
namespace {

// strerror text in lower case, as Go prints errno values.
std::string errnoText(int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

// Signal names as Go prints them after "signal: ".
std::string signalName(int sig) {
  static constexpr std::array<const char*, 32> names = {
      nullptr,
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  if (sig > 0 && sig < static_cast<int>(names.size())) return names[static_cast<size_t>(sig)];
  return "signal " + std::to_string(sig);
}

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  if (S_ISDIR(st.st_mode)) return false;
  return (st.st_mode & 0111) != 0;
}

// Finds `name` in the absolute directories of this process's PATH; "" when
// it is not there. An empty or relative entry would name the directory the
// command runs in, so it is never searched.
std::string lookPath(const std::string& name) {
  const char* pathEnv = std::getenv("PATH");
  for (const auto& dir : absoluteSearchPath(pathEnv != nullptr ? pathEnv : "")) {
    std::string candidate = dir + "/" + name;
    if (isExecutableFile(candidate)) return candidate;
  }
  return "";
}

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

bool makePipe(Pipe& p) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  p.read = Fd(fds[0]);
  p.write = Fd(fds[1]);
  return true;
}

// Writes `input` to `in` (non-blocking) and reads `out`/`err` until both end.
// A child that stops reading its input early is not an error.
void pumpIo(Fd& in, const std::string& input, Fd& out, std::string& outText, Fd& err, std::string& errText) {
  size_t written = 0;
  if (in.get() >= 0) {
    ::fcntl(in.get(), F_SETFL, ::fcntl(in.get(), F_GETFL) | O_NONBLOCK);
    if (input.empty()) in.reset();
  }

  // A write to a pipe whose reader has gone raises SIGPIPE; keep it off this
  // thread and swallow it if it comes.
  sigset_t pipeSet;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  sigset_t oldMask;
  pthread_sigmask(SIG_BLOCK, &pipeSet, &oldMask);
  bool sawPipeError = false;

  std::array<char, 65536> buffer{};
  while (in.get() >= 0 || out.get() >= 0 || err.get() >= 0) {
    std::array<pollfd, 3> fds{};
    nfds_t n = 0;
    int inIndex = -1, outIndex = -1, errIndex = -1;
    if (in.get() >= 0) {
      inIndex = static_cast<int>(n);
      fds[n++] = pollfd{in.get(), POLLOUT, 0};
    }
    if (out.get() >= 0) {
      outIndex = static_cast<int>(n);
      fds[n++] = pollfd{out.get(), POLLIN, 0};
    }
    if (err.get() >= 0) {
      errIndex = static_cast<int>(n);
      fds[n++] = pollfd{err.get(), POLLIN, 0};
    }
    if (::poll(fds.data(), n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    auto drain = [&](int index, Fd& fd, std::string& text) {
      if (index < 0 || fds[static_cast<size_t>(index)].revents == 0) return;
      ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
      if (got > 0) {
        text.append(buffer.data(), static_cast<size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        fd.reset();
      }
    };
    drain(outIndex, out, outText);
    drain(errIndex, err, errText);
    if (inIndex >= 0 && fds[static_cast<size_t>(inIndex)].revents != 0) {
      ssize_t put = ::write(in.get(), input.data() + written, input.size() - written);
      if (put > 0) {
        written += static_cast<size_t>(put);
        if (written == input.size()) in.reset();
      } else if (put < 0 && errno != EINTR && errno != EAGAIN) {
        if (errno == EPIPE) sawPipeError = true;
        in.reset();
      }
    }
  }

  if (sawPipeError) {
    timespec zero{0, 0};
    while (sigtimedwait(&pipeSet, nullptr, &zero) > 0) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
}

}  // namespace

namespace {

// The executable that argv[0] names (looked up on PATH when it holds no '/'),
// or the error Go's exec package gives when it is not there.
Error resolveExecutable(const std::vector<std::string>& argv, std::string& executable) {
  if (argv.empty() || argv[0].empty()) return Error::make("exec: no command");
  executable = argv[0];
  if (executable.find('/') == std::string::npos) {
    executable = lookPath(argv[0]);
    if (executable.empty()) {
      return Error::make("exec: \"" + argv[0] + "\": executable file not found in $PATH");
    }
  }
  return {};
}

// Starts `executable` with its standard streams on the given descriptors
// (-1 keeps ours). Every other descriptor is closed in the child.
Error spawnChild(const std::string& executable, const std::vector<std::string>& argv, int stdinFd, int stdoutFd,
                 int stderrFd, const ProcessOptions& options, pid_t& pid) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdinFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdinFd, 0);
  if (stdoutFd >= 0) posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
  if (stderrFd >= 0) posix_spawn_file_actions_adddup2(&actions, stderrFd, 2);
  // Nothing else of ours leaks into the child, whoever opened it.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

  // Signal dispositions and mask as a fresh process has them (our server
  // ignores SIGPIPE; the child must not inherit that).
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> env = childEnvironment(options.extraEnv);
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argvp;
  argvp.reserve(args.size() + 1);
  for (auto& a : args) argvp.push_back(a.data());
  argvp.push_back(nullptr);

  int spawnError = ::posix_spawn(&pid, executable.c_str(), &actions, &attr, argvp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (spawnError != 0) {
    return Error::system(std::error_code(spawnError, std::generic_category()),
                         "fork/exec " + executable + ": " + errnoText(spawnError));
  }
  return {};
}

// Reaps the child and records how it ended.
void waitChild(pid_t pid, ProcessResult& result) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      int e = errno;
      result.error = Error::system(std::error_code(e, std::generic_category()), "wait: " + errnoText(e));
      return;
    }
  }
  if (WIFEXITED(status)) {
    result.exitCode = WEXITSTATUS(status);
    if (result.exitCode != 0) result.error = Error::make("exit status " + std::to_string(result.exitCode));
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
    std::string text = "signal: " + signalName(WTERMSIG(status));
    if (WCOREDUMP(status)) text += " (core dumped)";
    result.error = Error::make(text);
  }
}

Error pipeError() {
  int e = errno;
  return Error::system(std::error_code(e, std::generic_category()), "exec: creating pipes: " + errnoText(e));
}

// Reads the descriptor to its end, keeping the bytes when `text` is given.
void drainFd(Fd& fd, std::string* text) {
  std::array<char, 65536> buffer{};
  for (;;) {
    ssize_t got = ::read(fd.get(), buffer.data(), buffer.size());
    if (got > 0) {
      if (text != nullptr) text->append(buffer.data(), static_cast<size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      break;
    }
  }
  fd.reset();
}

}  // namespace

ProcessResult runProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
  ProcessResult result;
  std::string executable;
  if (auto err = resolveExecutable(argv, executable)) {
    result.error = err;
    return result;
  }
  if (!options.cwd.empty()) {
    struct stat st {};
    if (::stat(options.cwd.c_str(), &st) != 0) {
      result.error = Error::system(std::error_code(errno, std::generic_category()),
                                   "chdir " + options.cwd + ": " + errnoText(errno));
      return result;
    }
    if (!S_ISDIR(st.st_mode)) {
      result.error = Error::system(std::make_error_code(std::errc::not_a_directory),
                                   "chdir " + options.cwd + ": " + errnoText(ENOTDIR));
      return result;
    }
  }

  Pipe in, out, err;
  Fd devNull;
  const bool captureOut = options.output != ProcessOutput::PassThrough;
  const bool captureErr = options.output == ProcessOutput::Capture;
  bool pipesOk = true;
  if (options.input.has_value()) {
    pipesOk = pipesOk && makePipe(in);
  } else {
    devNull = Fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    pipesOk = pipesOk && devNull.get() >= 0;
  }
  if (captureOut) pipesOk = pipesOk && makePipe(out);
  if (captureErr) pipesOk = pipesOk && makePipe(err);
  if (!pipesOk) {
    result.error = pipeError();
    return result;
  }

  int childErr = -1;
  if (captureErr) {
    childErr = err.write.get();
  } else if (options.output == ProcessOutput::Combined) {
    childErr = out.write.get();
  }
  pid_t pid = -1;
  if (auto spawnErr = spawnChild(executable, argv, options.input.has_value() ? in.read.get() : devNull.get(),
                                 captureOut ? out.write.get() : -1, childErr, options, pid)) {
    result.error = spawnErr;
    return result;
  }

  // Our copies of the child's ends must go, or the reads never see EOF.
  in.read.reset();
  out.write.reset();
  err.write.reset();
  devNull.reset();

  pumpIo(in.write, options.input.value_or(""), out.read, result.out, err.read, result.err);
  waitChild(pid, result);
  return result;
}

PipelineResult runPipeToStdout(const std::vector<std::string>& producer, const std::vector<std::string>& consumer) {
  PipelineResult result;
  std::string producerExe, consumerExe;
  if (auto err = resolveExecutable(producer, producerExe)) {
    result.producer.error = err;
    return result;
  }

  Pipe link, consumerErr;
  Fd devNull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (devNull.get() < 0 || !makePipe(link) || !makePipe(consumerErr)) {
    result.producer.error = pipeError();
    return result;
  }
  // What we printed ourselves comes before what the consumer writes.
  std::fflush(stdout);

  pid_t producerPid = -1;
  if (auto err = spawnChild(producerExe, producer, devNull.get(), link.write.get(), -1, {}, producerPid)) {
    result.producer.error = err;
    return result;
  }
  link.write.reset();
  devNull.reset();

  pid_t consumerPid = -1;
  Error consumerStart = resolveExecutable(consumer, consumerExe);
  if (!consumerStart) {
    consumerStart = spawnChild(consumerExe, consumer, link.read.get(), -1, consumerErr.write.get(), {}, consumerPid);
  }
  consumerErr.write.reset();
  if (consumerStart) {
    // The producer still runs to its end, as it would with nobody to read it.
    result.consumer.error = consumerStart;
    drainFd(link.read, nullptr);
    waitChild(producerPid, result.producer);
    return result;
  }
  link.read.reset();
  drainFd(consumerErr.read, &result.consumer.err);
  waitChild(consumerPid, result.consumer);
  waitChild(producerPid, result.producer);
  return result;
}

}  // namespace tovan
