// The start-up, serving and exit of `agent wakeup`.
#include "agent/wakeup_command.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "agent/commenter_filter.h"
#include "agent/matrix_following.h"
#include "agent/wakeup_access.h"
#include "agent/pending_queue.h"
#include "agent/wakeup_filters.h"
#include "agent/wakeup_flags.h"
#include "agent/wakeup_listener.h"
#include "agent/wakeup_metrics.h"
#include "agent/wakeup_output.h"
#include "agent/worktree_owner.h"
#include "cli/service_flags.h"
#include "core/file.h"
#include "core/http_server.h"
#include "core/http_client.h"
#include "core/log.h"
#include "core/periodic_task.h"
#include "core/service_notify.h"
#include "core/settings.h"
#include "core/shutdown_signal.h"
#include "core/time.h"
#include "core/tunable.h"
#include "identity/credentials.h"
#include "identity/fleet_secret.h"
#include "identity/os_error.h"
#include "identity/relay.h"
#include "identity/relay_renewal.h"
#include "identity/repository_name.h"
#include "identity/service_repository.h"
#include "identity/slot.h"
#include "identity/tokens.h"

namespace tovan::agent {

namespace {

using namespace std::chrono_literals;

constexpr const char* kWakeupLong =
    R"(Start an HTTP server that writes a WAKEUP line for each incoming notification.

The listener registers its wakeup URL with the relay on start-up and
deregisters on a clean exit (SIGINT or SIGTERM). The relay keeps what comes
for it meanwhile (for 15 minutes) and delivers it once it registers the same
URL again, so a restart misses nothing. It never frees its slot at the
dispatcher, whose agent may still be working: "tovan agent done" does.

Inside a tovan-slot-N worktree --slot, --port and --log-file are all detected,
so "tovan agent wakeup --all" is the whole command line. WAKEUP lines go to
/tmp/wakeup-<slot>.log by default; the agent's Monitor tool (Claude Code) can
follow that file with a tail that starts at its end and passes every
non-empty line:

  tail -n 0 -F /tmp/wakeup-tovan-slot-3.log | grep --line-buffered .

--events restricts which event types produce WAKEUP output, and --workflows
restricts action_run events to the named workflow files (such as ci.yml).
Every notification is still buffered for /pending, so an agent's recovery of
missed notifications is unaffected.

A notification that carries a delivery id (X-Tovan-Delivery, sent by the
relay and the dispatcher, the same on every try) is written once: the ids
written in the last 24 hours are kept in <log-file>.deliveries (mode 0600;
in memory only when WAKEUP lines go to standard output), so a delivery tried
again, even after a restart of the listener, is answered 200 and not written
a second time.

Who may deliver: events the relay produces (issue_comment, pull_request_closed,
action_run) are accepted from loopback and from the addresses of the --relay
host; every other type (dispatch, stop, broadcast, matrix_message, ...) from
loopback and from the addresses of the --dispatcher-url host. Hosts are looked
up at start and at each relay refresh; a host that is this machine admits
every address of this machine. --allow-from adds addresses or CIDR ranges for
both (a relay behind a load balancer, a dispatcher on another host). Other
senders get 403 and nothing is written or buffered. /pending answers loopback
only; /metrics (Prometheus' text format) loopback and --allow-from; /healthz
answers everyone.

Run as the account that owns the worktree: started as root in a worktree
another account owns, the listener refuses (its WAKEUP file must belong to
the agent that reads it).

A comment is text in the agent's prompt: an issue_comment reaches the output
and /pending only when Forgejo (--forgejo-url, asked with the slot's token)
says its author may write to the repository, or the author is one of the
accounts saved in credentials.json; others are dropped with a line on
standard error. Without a token every comment is dropped.
--allow-any-commenter passes them all.

Examples:
  tovan agent wakeup --all
  tovan agent wakeup --all --dispatcher-url http://127.0.0.1:18081
  tovan agent wakeup --issue 144
  tovan agent wakeup --branch my-feature
  tovan agent wakeup --all --events dispatch,action_run
  tovan agent wakeup --all --workflows ci.yml
  tovan agent wakeup --all --allow-from 10.20.0.0/16)";

// One line of the listener's log (core/log.h), in one write.
void say(const std::string& line) { logAs("wakeup", line); }

// The output file as the process's standard output, for as long as the
// command runs; the previous standard output comes back afterwards.
class OutputFile {
 public:
  ~OutputFile() {
    if (savedStdout_ >= 0) {
      ::dup2(savedStdout_, 1);
      ::close(savedStdout_);
    }
  }

  // The file is opened without following a link, and only a regular file or
  // FIFO of this user with a single name is used: on a shared machine
  // another account could otherwise plant a link (to ~/.bashrc, say) or a
  // file of its own at the default path in /tmp and receive the dispatch
  // messages, tokens included, or have them run by a shell.
  Error open(const std::string& path) {
    // Checked before opening too, so that nobody else's FIFO can hold the
    // open up until it gets a reader.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
      if (auto err = refusal(st)) return Error::wrap("opening log file " + path, err);
    }
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      if (errno == ELOOP) return Error::wrap("opening log file " + path, symlinkRefusal());
      return Error::wrap("opening log file " + path, osError("open", path, errno));
    }
    if (::fstat(fd, &st) != 0) {
      const int err = errno;
      ::close(fd);
      return Error::wrap("opening log file " + path, osError("fstat", path, err));
    }
    if (auto err = refusal(st)) {
      ::close(fd);
      return Error::wrap("opening log file " + path, err);
    }
    // Dispatch messages carry tokens: a file that others could read is
    // narrowed to its owner.
    if (auto warning = narrowToOwner(fd, path); !warning.empty()) say("warning: " + warning);
    ::fflush(stdout);
    savedStdout_ = ::fcntl(1, F_DUPFD_CLOEXEC, 3);
    const bool moved = ::dup2(fd, 1) == 1;
    const int err = errno;
    ::close(fd);
    if (!moved) return Error::wrap("opening log file " + path, osError("dup2", path, err));
    return {};
  }

 private:
  static Error symlinkRefusal() {
    return Error::make("it is a symbolic link, which is not followed (name the file itself)");
  }

  static Error refusal(const struct stat& st) {
    if (S_ISLNK(st.st_mode)) return symlinkRefusal();
    if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode)) return Error::make("not a regular file or FIFO");
    if (st.st_uid != ::geteuid()) {
      return Error::make(fmt::format("owned by another user (uid {})", static_cast<unsigned long>(st.st_uid)));
    }
    // A second name may be another user's hard link to a file of ours.
    if (S_ISREG(st.st_mode) && st.st_nlink > 1) return Error::make("it has other names (hard links)");
    return {};
  }

  int savedStdout_ = -1;
};

// Who may put text into the agent's prompt through a comment: checked with
// the slot's own token (the one its Forgejo commands use); the program's own
// accounts are the logins saved in credentials.json.
CommenterPolicy commenterPolicy(const WakeupOptions& o) {
  CommenterPolicy policy;
  policy.forgejoURL = o.forgejoURL;
  while (!policy.forgejoURL.empty() && policy.forgejoURL.back() == '/') policy.forgejoURL.pop_back();
  policy.allowAnyCommenter = o.allowAnyCommenter;
  const std::string host = urlHostName(policy.forgejoURL).value_or("");
  if (auto token = resolveSlotFirstToken(host, resolveToken)) policy.token = *token;
  if (auto all = loadAllCredentials()) {
    for (const auto& [key, creds] : *all) policy.ownLogins.insert(creds.forgejoUsername);
  }
  return policy;
}

}  // namespace

WakeupSeams WakeupSeams::defaults() {
  WakeupSeams seams;
  seams.relayRefresh = relayRenewalPeriod();
  seams.relayStartTimeout = tunableDuration("relay_timeout", 30s);
  seams.relayStopTimeout = tunableDuration("relay_stop_timeout", 10s);
  seams.pendingTTL = 10min;
  seams.shutdownGrace = 5s;
  return seams;
}

Error runWakeup(const WakeupOptions& o, const WakeupSeams& seams) {
  if (o.relay.issue == 0 && o.relay.branch.empty() && !o.relay.all) {
    return Error::usage("one of --issue, --branch, or --all is required");
  }
  if (auto err = checkRelayFlag(o.relay.relay)) return err;
  auto repo = serviceRepository(o.relay.repo);
  if (!repo) return repo.error();
  RelayOptions r = o.relay;
  r.repo = repo->repo;
  if (repo->from != "--repo") say(fmt::format("repo {} (from {})", r.repo, repo->from));
  auto fleetSecret = loadFleetSecret();
  if (!fleetSecret) return fleetSecret.error();
  auto access = ListenerAccess::make(r.relay, o.dispatcherURL, o.allowFrom, *fleetSecret);
  if (!access) return access.error();

  std::string slot = o.slot;
  int64_t port = o.port;
  {
    // In a slot's worktree: the slot's name and port, and as its owner,
    // never as root for another account.
    auto found = findCurrentSlot();
    if (!found && !(o.slotGiven && o.portGiven)) return found.error();
    if (found && *found) {
      if (!o.slotGiven) slot = (*found)->name;
      if (!o.portGiven) port = (*found)->port;
      std::error_code ec;
      if (auto err = checkWorktreeOwner(::geteuid(), std::filesystem::current_path(ec).string(), (*found)->name)) {
        return err;
      }
    }
  }

  std::string logFile = o.logFile;
  if (!o.logFileGiven && !slot.empty()) logFile = fmt::format("/tmp/wakeup-{}.log", slot);
  OutputFile output;
  if (!logFile.empty()) {
    if (auto err = output.open(logFile)) return err;
    say(fmt::format("logging to {}", logFile));
  }

  if (slot.empty()) {
    say(fmt::format("not inside a tovan-slot-N worktree and no --slot: serving as no slot on port {}, WAKEUP "
                    "lines to {}",
                    port, logFile.empty() ? "standard output" : logFile));
  }

  std::string wakeupURL = r.url;
  std::string ownIP;  // the URL names it once the port served is known (--port 0 takes any)
  if (wakeupURL.empty()) {
    auto ip = lanIP();
    if (!ip) return Error::wrap("auto-detecting LAN IP", ip.error());
    ownIP = *ip;
  }

  auto commenters = std::make_shared<CommenterFilter>(commenterPolicy(o), std::make_shared<HttpClient>(10s), say);
  if (const std::string notice = commenters->startNotice(); !notice.empty()) say(notice);

  ListenerConfig config;
  config.slot = slot;
  config.admits = [commenters](std::string_view body) { return commenters->admits(body); };
  config.fleetSecret = *fleetSecret;
  if (!o.events.empty()) config.events = splitFilter(o.events);
  if (!o.workflows.empty()) config.workflows = splitFilter(o.workflows);
  PendingQueue pending(seams.pendingTTL, [] { return std::chrono::steady_clock::now(); }, {},
                       [](std::string_view line) { say(std::string(line)); });
  WakeupOutput lines;
  MetricRegistry registry;
  WakeupMetrics metrics(registry);
  WrittenDeliveries written(logFile.empty() ? std::string() : logFile + ".deliveries",
                            [] { return Time::now().unixSeconds(); });
  for (const auto& line : written.load()) say(line);
  std::unique_ptr<MatrixFollowing> following;  // started once registered
  WakeupListener listener(
      config, pending, lines,
      [&following](const std::string& roomID) {
        if (following) following->AddRoom(roomID);
      },
      &written, &metrics);

  // Declared after what its handlers use, so it is gone (its connection
  // threads joined) before they are. The port is taken before the relay
  // learns the URL, so a listener that cannot serve (the port is in use)
  // leaves no registration behind that would send its events to whoever
  // holds the port.
  HttpServer server;
  listener.addRoutes(server);
  for (const auto& warning : (*access)->refresh()) say(warning);
  server.restrict((*access)->table(), say);
  if (port < 0 || port > 65535) return Error::make(fmt::format("listen tcp :{}: invalid port", port));
  if (auto err = server.listen("0.0.0.0", static_cast<int>(port))) return err;
  if (wakeupURL.empty()) wakeupURL = fmt::format("http://{}:{}/wakeup", ownIP, server.port());

  if (auto err = relayCall("POST", r.registerURL(), r.repo, r.issue, r.branch, wakeupURL, seams.relayStartTimeout,
                           *fleetSecret)) {
    return Error::wrap("registering with relay", err);
  }
  say(fmt::format("registered: relay={} repo={} url={}", r.relay, r.repo, wakeupURL));

  if (!o.events.empty()) say("event filter: " + joinFilter(config.events));
  if (!o.workflows.empty()) say("workflow filter: " + joinFilter(config.workflows));
  for (const auto& line : (*access)->describe()) say(line);

  RenewalLog renewals;
  PeriodicTask refresh(seams.relayRefresh, [&] {
    for (const auto& warning : (*access)->refresh()) say(warning);
    auto renewed = relayRegister(r.registerURL(), r.repo, r.issue, r.branch, wakeupURL, seams.relayStartTimeout,
                                 *fleetSecret);
    if (!renewed) {
      say("warning: relay re-register failed: " + renewed.error().message());
      renewals.failed();
    } else {
      const auto line = renewals.accepted(*renewed);
      logAt(line.level, "wakeup", line.message);
    }
  });

  following = MatrixFollowing::start(slot, o.allowSenders, pending, lines, say, [&metrics] {
    logInfo("wakeup", "notification written", {{"event", "matrix_message"}, {"from", "matrix sync"}});
    metrics.written.add({"matrix_message"});
  });

  ShutdownSignal ownSignal;
  ShutdownSignal& signal = seams.shutdown != nullptr ? *seams.shutdown : ownSignal;
  if (seams.shutdown == nullptr) {
    if (auto err = ownSignal.catchSignals()) return err;
  }
  std::atomic<bool> stopping{false};
  ShutdownTask shutdownTask(signal, [&] {
    say("shutting down...");
    if (auto err = notifyStopping()) say("warning: " + err.message());
    stopping = true;
    if (following) following->requestStop();
    // Stops accepting at once (serve() returns) and gives requests in
    // progress their grace; the exit steps run meanwhile.
    server.shutdown(seams.shutdownGrace);
  });

  say(fmt::format("wakeup listener ready on :{}", server.port()));
  if (auto err = notifyReady(fmt::format("listening on :{}, registered with {}", server.port(), r.relay))) {
    say("warning: " + err.message());
  }
  if (seams.onServing) seams.onServing(server.port());
  server.serve();
  refresh.stop();

  if (stopping) {
    if (auto err = relayCall("DELETE", r.registerURL(), r.repo, r.issue, r.branch, wakeupURL, seams.relayStopTimeout,
                             *fleetSecret)) {
      say("warning: deregister failed: " + err.message());
    } else {
      say("deregistered");
    }
  }
  // Requests still in progress finish (within the grace), and the Matrix
  // loop delivers what its last sync brought, before the output file is
  // closed, so an answered notification is always in it.
  shutdownTask.join();
  following.reset();
  return {};
}

void registerWakeup(cli::Command& agent) {
  agent.addLazily({.use = "wakeup",
                   .shortHelp = "Start a local wakeup listener, register with the relay, and deregister on exit",
                   .longHelp = kWakeupLong},
                  [](cli::Command& cmd) {
                    auto o = std::make_shared<WakeupOptions>();
                    addWakeupFlags(cmd.flags(), o);
                    cmd.setRun([o](cli::Command& c, const cli::Args&) {
                      if (auto err = cli::applyLogOptions(o->log, "wakeup")) return err;
                      return runWakeup(givenWakeupOptions(c, *o));
                    });
                  });
}

}  // namespace tovan::agent
