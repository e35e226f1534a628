// Shared set-up of the Forgejo command tests: an HTTPS stand-in Forgejo that
// the real binary trusts through SSL_CERT_FILE, a private HOME (so no real
// tea login leaks in), a git checkout whose origin names owner/name, and a
// runner that points the binary at the stand-in.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <cerrno>
#include <atomic>
#include <list>
#include <mutex>

#include "core/process.h"
#include "support/failure_report.h"
#include "support/run_binary.h"
#include "support/stand_in_server.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace tovan::testing {

// Relays TCP connections from 127.0.0.1:443 to another local port, so that a
// command given the bare host "127.0.0.1" (no port, as tea logins are matched
// by host name alone) reaches the stand-in. Binding 443 needs privileges:
// check ok() and skip when it is false.
class Port443Forwarder {
 public:
  explicit Port443Forwarder(int targetPort) : target_(targetPort) {
    // Another test process may hold the port for a moment: wait a little.
    for (int attempt = 0; attempt < 60 && listener_ < 0; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      int one = 1;
      ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in addr = loopback(443);
      bool bound = ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
      int why = errno;
      if (bound && ::listen(listener_, 16) == 0) break;
      ::close(listener_);
      listener_ = -1;
      if (why != EADDRINUSE) return;
    }
    if (listener_ < 0) return;
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~Port443Forwarder() {
    stopping_ = true;
    if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    if (listener_ >= 0) ::close(listener_);
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& t : pumps_) t.join();
  }
  bool ok() const { return listener_ >= 0; }

 private:
  static sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return addr;
  }
  void acceptLoop() {
    while (!stopping_) {
      int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      std::lock_guard<std::mutex> lock(mu_);
      pumps_.emplace_back([this, client] { pump(client); });
    }
  }
  void pump(int client) {
    int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = loopback(target_);
    if (::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
      char buf[16384];
      bool open = true;
      while (open && !stopping_) {
        if (::poll(fds, 2, 100) <= 0) continue;
        for (int i = 0; i < 2 && open; ++i) {
          if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
          ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
          if (n <= 0 || ::write(fds[1 - i].fd, buf, static_cast<size_t>(n)) != n) open = false;
        }
      }
    }
    ::close(server);
    ::close(client);
  }

  int target_;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::list<std::thread> pumps_;
};

class ForgejoCommandTest : public ::testing::Test {
 protected:
  // The repository that the checkout's origin remote names.
  static constexpr const char* kRepo = "owner/name";
  static constexpr const char* kEnvToken = "env-token-123";

  ForgejoCommandTest() : forge(Scheme::Https) {
    checkout = home.file("checkout");
    std::filesystem::create_directories(checkout);
    git({"init", "-q", checkout});
    git({"-C", checkout, "remote", "add", "origin", "https://forge.example/owner/name.git"});
    env = {
        {"HOME", home.str()},
        {"SSL_CERT_FILE", TestCA::get().caFile()},
        {"SSL_CERT_DIR", std::nullopt},
        {"FORGEJO_TOKEN", kEnvToken},
        {"TOVAN_CREDENTIALS_PATH", home.file("credentials.json")},
        {"TOVAN_TEST_FORGEJO_TIMEOUT", std::nullopt},
        {"GIT_DIR", std::nullopt},
        {"GIT_CONFIG_GLOBAL", "/dev/null"},
    };
    // The repositories the tests work on exist; any other is answered 404,
    // as Forgejo answers for a repository it does not have.
    knownRepository(kRepo);
    knownRepository("ozrick/tovan");
  }

  // GET /api/v1/repos/{owner}/{name} answers the repository, as Forgejo does
  // for one the token may see.
  void knownRepository(const std::string& repo) {
    const std::string name = repo.substr(repo.find('/') + 1);
    const std::string owner = repo.substr(0, repo.find('/'));
    forge.on("GET", "/api/v1/repos/" + repo,
             StandInServer::reply(200, "{\"id\":1,\"name\":\"" + name + "\",\"full_name\":\"" + repo +
                                           "\",\"owner\":{\"login\":\"" + owner + "\"}}"));
  }

  void SetUp() override { forge.start(); }

  static void git(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"git"};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessResult r = runProcess(argv);
    ASSERT_FALSE(r.error) << "git failed: " << r.error.message() << "\n" << r.err;
  }

  static void writeFile(const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  // Runs `tovan args... --host <stand-in>` in `cwd` (the checkout by default).
  RunResult run(std::vector<std::string> args, std::optional<std::string> stdinText = std::nullopt,
                std::string cwd = "") {
    args.push_back("--host");
    args.push_back(forge.hostPort());
    return runRaw(std::move(args), std::move(stdinText), std::move(cwd));
  }

  // As run(), without adding --host.
  RunResult runRaw(std::vector<std::string> args, std::optional<std::string> stdinText = std::nullopt,
                   std::string cwd = "") {
    RunOptions options;
    options.env = env;
    options.cwd = cwd.empty() ? checkout : cwd;
    options.env["PWD"] = options.cwd;
    options.stdinText = std::move(stdinText);
    options.timeout = std::chrono::seconds(30);
    return runTovan(std::move(args), options);
  }

  // The stderr of a failed command: its report of the message, with the
  // usage for a usage error and alone otherwise.
  static void expectFailure(const RunResult& r, const std::string& message) { expectFailureReport(r, message); }

  // The message a failed command printed (its last stderr line).
  static std::string lastErrorLine(const RunResult& r) { return reportedMessage(r); }

  // A directory outside any git checkout.
  std::string plainDir() {
    std::string dir = home.file("plain");
    std::filesystem::create_directories(dir);
    return dir;
  }

  static Responder delayed(std::chrono::milliseconds delay, StandInResponse answer) {
    return [delay, answer](const RecordedRequest&) {
      std::this_thread::sleep_for(delay);
      return answer;
    };
  }

  TempDir home;
  std::string checkout;
  StandInServer forge;
  std::map<std::string, std::optional<std::string>> env;
};

}  // namespace tovan::testing
