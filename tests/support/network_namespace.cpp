// Network namespaces made with ip(8) and joined with setns(2).
#include "support/network_namespace.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/process.h"

namespace tovan::testing {

namespace {

// Builds a network namespace linked to this one by a veth pair and lets a thread move into it.
// create chooses names and addresses and then runs the ip commands in order, stopping at the first
// that fails; enter finds the namespace by its name, and the destructor deletes link and
// namespace.
Error ip(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessResult r = runProcess(argv);
  if (r.error) return Error::make(fmt::format("ip {}: {} {}", fmt::join(args, " "), r.error.message(), r.err));
  return {};
}

}  // namespace

Result<std::unique_ptr<NetworkNamespace>> NetworkNamespace::create() {
  if (::geteuid() != 0) return Error::make("making a network namespace needs root");
  static std::atomic<int> counter{0};
  const int pid = static_cast<int>(::getpid());
  const int n = counter++;
  std::unique_ptr<NetworkNamespace> ns(new NetworkNamespace());
  ns->name_ = fmt::format("tovan-test-{}-{}", pid, n);
  // Interface names have at most 15 characters.
  ns->hostLink_ = fmt::format("tvh{}x{}", pid % 1000000, n % 100);
  // At most 12 characters: 3 for the prefix, 6 for the pid, the "x" and 2 for the counter.
  const std::string peerLink = fmt::format("tvp{}x{}", pid % 1000000, n % 100);
  // A /30 of 10.213.0.0/16 of its own per process and namespace.
  const int block = (pid * 7 + n) % 16384;
  const int third = block / 64;
  const int fourth = (block % 64) * 4;
  ns->hostAddress_ = fmt::format("10.213.{}.{}", third, fourth + 1);
  ns->peerAddress_ = fmt::format("10.213.{}.{}", third, fourth + 2);

  if (auto err = ip({"netns", "add", ns->name_})) return err;
  // The peer end has to be moved before the "-n" commands, which look for it inside the namespace.
  const std::vector<std::vector<std::string>> steps = {
      {"link", "add", ns->hostLink_, "type", "veth", "peer", "name", peerLink},
      {"link", "set", peerLink, "netns", ns->name_},
      {"addr", "add", ns->hostAddress_ + "/30", "dev", ns->hostLink_},
      {"link", "set", ns->hostLink_, "up"},
      {"-n", ns->name_, "addr", "add", ns->peerAddress_ + "/30", "dev", peerLink},
      {"-n", ns->name_, "link", "set", peerLink, "up"},
      {"-n", ns->name_, "link", "set", "lo", "up"},
  };
  for (const auto& step : steps) {
    if (auto err = ip(step)) return err;  // the destructor takes away what was made
  }
  return ns;
}

NetworkNamespace::~NetworkNamespace() {
  // Deleting one end of a veth pair removes the other too. Errors are ignored, as a failed create
  // may have left nothing to delete.
  if (!hostLink_.empty()) (void)ip({"link", "del", hostLink_});
  if (!name_.empty()) (void)ip({"netns", "del", name_});
}

Error NetworkNamespace::enter() const {
  const std::string path = "/var/run/netns/" + name_;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Error::make(fmt::format("open {}: {}", path, std::strerror(errno)));
  // Moves only the calling thread, which is why run starts one of its own.
  const int rc = ::setns(fd, CLONE_NEWNET);
  // Saved first, because close may overwrite errno.
  const int err = errno;
  ::close(fd);
  if (rc != 0) return Error::make(fmt::format("setns {}: {}", name_, std::strerror(err)));
  return {};
}

}  // namespace tovan::testing
