// Child processes for tests: posix_spawn with stdout/stderr pipes drained by
// one reader thread per child, which also feeds the stdin text.
#include "support/run_binary.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

// Runs child processes for tests and captures what they print. The constructor spawns the child
// and starts pump on a thread, which copies both pipes into Io and notifies; waitForOutput and
// wait sleep on that same condition variable. The exit status is collected with waitpid, and
// reaped_ then keeps later calls from collecting it again.
extern char** environ;

#ifndef TOVAN_BINARY
#error "TOVAN_BINARY must name the tovan binary"
#endif

namespace tovan::testing {

// Shared between the object and its reader thread through a shared_ptr, so a detached reader still
// has valid memory to write to. The mutex guards the texts and the done flag.
struct BackgroundProcess::Io {
  mutable std::mutex mu;
  std::condition_variable changed;
  std::string out;
  std::string err;
  bool done = false;  // both pipes reached end of file
  std::thread reader;
};

namespace {

// Inherited variables named in `changes` are dropped first, then those with a value are added, so
// no name appears twice through a change. An entry without a value therefore unsets the variable.
std::vector<std::string> childEnvironment(const std::map<std::string, std::optional<std::string>>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    if (changes.count(name) == 0) env.push_back(std::move(entry));
  }
  for (const auto& [name, value] : changes) {
    if (value) env.push_back(name + "=" + *value);
  }
  return env;
}

// Serves all three pipes from one poll loop, so a child that fills its output while input is still
// being written cannot block both sides. A closed descriptor becomes -1, and the loop ends when
// all three are.
void pump(std::shared_ptr<BackgroundProcess::Io> io, int outFd, int errFd, int inFd, std::string input) {
  size_t written = 0;
  char buffer[65536];
  while (outFd >= 0 || errFd >= 0 || inFd >= 0) {
    pollfd fds[3];
    nfds_t n = 0;
    if (outFd >= 0) fds[n++] = pollfd{outFd, POLLIN, 0};
    if (errFd >= 0) fds[n++] = pollfd{errFd, POLLIN, 0};
    if (inFd >= 0) fds[n++] = pollfd{inFd, POLLOUT, 0};
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      int fd = fds[i].fd;
      if (fd == inFd) {
        ssize_t put = ::write(inFd, input.data() + written, input.size() - written);
        if (put > 0) written += static_cast<size_t>(put);
        // Closing the pipe is how the child learns that its input has ended. A child that has
        // stopped reading makes the write fail, which ends the feeding as well.
        if ((put < 0 && errno != EINTR && errno != EAGAIN) || written == input.size()) {
          ::close(inFd);
          inFd = -1;
        }
        continue;
      }
      // Reads on any reported event, not just POLLIN, since a hang-up can arrive alone and only a
      // read of 0 shows the end of the output.
      ssize_t got = ::read(fd, buffer, sizeof(buffer));
      if (got > 0) {
        std::lock_guard<std::mutex> lock(io->mu);
        (fd == outFd ? io->out : io->err).append(buffer, static_cast<size_t>(got));
        io->changed.notify_all();
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        ::close(fd);
        (fd == outFd ? outFd : errFd) = -1;
      }
    }
  }
  // Set after the last append, so whoever sees done also sees the complete output.
  std::lock_guard<std::mutex> lock(io->mu);
  io->done = true;
  io->changed.notify_all();
}

}  // namespace

BackgroundProcess::BackgroundProcess(std::vector<std::string> argv, RunOptions options)
    : io_(std::make_shared<Io>()) {
  int outPipe[2], errPipe[2], inPipe[2] = {-1, -1};
  // Close-on-exec keeps these descriptors out of other programs started meanwhile; a stray copy of
  // a write end would hold back end of file. The copies made by dup2 do not carry the flag.
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0 ||
      (options.stdinText && ::pipe2(inPipe, O_CLOEXEC) != 0)) {
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.stdinText) {
    posix_spawn_file_actions_adddup2(&actions, inPipe[0], 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  // Must follow the dup2 actions, which still need the pipe descriptors that this one closes.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  // Ignored and blocked signals survive exec, and this process ignores SIGPIPE below, so the child
  // is given default actions and an empty mask.
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> env = childEnvironment(options.env);
  std::vector<char*> envp, argp;
  // These pointers lead into env and argv, so neither may change before the spawn call has
  // returned.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  for (auto& a : argv) argp.push_back(a.data());
  argp.push_back(nullptr);
  int rc = ::posix_spawnp(&pid_, argv.at(0).c_str(), &actions, &attr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  if (inPipe[0] >= 0) ::close(inPipe[0]);
  // posix_spawnp returns the error number instead of setting errno.
  if (rc != 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    if (inPipe[1] >= 0) ::close(inPipe[1]);
    throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
  }
  // With no text to write, closing now gives the child end of file at once.
  if (inPipe[1] >= 0 && options.stdinText->empty()) {
    ::close(inPipe[1]);
    inPipe[1] = -1;
  }
  // A blocking write of a long text could stop pump from draining the child's output.
  if (inPipe[1] >= 0) ::fcntl(inPipe[1], F_SETFL, O_NONBLOCK);
  // A child that exits before reading its input must not kill us with SIGPIPE.
  std::signal(SIGPIPE, SIG_IGN);
  io_->reader = std::thread(pump, io_, outPipe[0], errPipe[0], inPipe[1], options.stdinText.value_or(""));
}

BackgroundProcess::~BackgroundProcess() {
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    wait(std::chrono::seconds(30));
  }
  bool done;
  {
    std::lock_guard<std::mutex> lock(io_->mu);
    done = io_->done;
  }
  // A grandchild that still holds the pipes keeps the reader busy; let it be.
  if (done) {
    io_->reader.join();
  } else {
    io_->reader.detach();
  }
}

void BackgroundProcess::signal(int sig) const {
  if (pid_ > 0) ::kill(pid_, sig);
}

bool BackgroundProcess::running() {
  // After reaping, the pid may belong to another process, so waitpid is not called again.
  if (reaped_) return false;
  if (::waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
  return !reaped_;
}

std::string BackgroundProcess::out() const {
  std::lock_guard<std::mutex> lock(io_->mu);
  return io_->out;
}

std::string BackgroundProcess::err() const {
  std::lock_guard<std::mutex> lock(io_->mu);
  return io_->err;
}

// Searches everything captured so far, so text printed before the call counts. The wait also ends
// when both pipes close, and the second search tells that case from a match.
bool BackgroundProcess::waitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(io_->mu);
  return io_->changed.wait_for(lock, timeout, [&] {
    return io_->out.find(text) != std::string::npos || io_->err.find(text) != std::string::npos || io_->done;
  }) && (io_->out.find(text) != std::string::npos || io_->err.find(text) != std::string::npos);
}

RunResult BackgroundProcess::wait(std::chrono::milliseconds timeout) {
  RunResult result;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  auto pause = std::chrono::microseconds(200);
  // Polls with a pause that doubles from 200 microseconds up to 10 milliseconds, so short runs
  // return quickly and long ones cost little.
  while (!reaped_) {
    pid_t got = ::waitpid(pid_, &status_, WNOHANG);
    if (got == pid_ || (got < 0 && errno != EINTR)) {
      reaped_ = true;
      break;
    }
    // The kill is sent once, and the loop then goes on until the killed child has been collected.
    if (std::chrono::steady_clock::now() >= deadline && !result.timedOut) {
      result.timedOut = true;
      ::kill(pid_, SIGKILL);
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::microseconds(10000));
  }
  // Grandchildren may still hold the pipes; give them a moment, not forever.
  {
    std::unique_lock<std::mutex> lock(io_->mu);
    io_->changed.wait_for(lock, std::chrono::seconds(5), [&] { return io_->done; });
    result.out = io_->out;
    result.err = io_->err;
  }
  if (WIFEXITED(status_)) result.exitCode = WEXITSTATUS(status_);
  if (WIFSIGNALED(status_)) result.signal = WTERMSIG(status_);
  return result;
}

// A child that outlives the timeout after `sig` is killed by wait, and the result has timedOut
// set.
RunResult BackgroundProcess::stop(int sig, std::chrono::milliseconds timeout) {
  signal(sig);
  return wait(timeout);
}

std::string tovanBinary() { return TOVAN_BINARY; }

RunResult runTovan(std::vector<std::string> args, RunOptions options) {
  args.insert(args.begin(), tovanBinary());
  // Copied out before options is moved into the child.
  auto timeout = options.timeout;
  BackgroundProcess child(std::move(args), std::move(options));
  return child.wait(timeout);
}

// The caller owns the child: destroying the returned object kills it if it has not been collected
// yet.
std::unique_ptr<BackgroundProcess> startTovan(std::vector<std::string> args, RunOptions options) {
  args.insert(args.begin(), tovanBinary());
  return std::make_unique<BackgroundProcess>(std::move(args), std::move(options));
}

}  // namespace tovan::testing
