// `tovan doctor slot`: what `agent wakeup` with these flags, in this
// directory, needs, and the listener already running on its port, if any.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "codesearch/sourcebot.h"
#include "core/settings.h"
#include "doctor/doctors.h"
#include "doctor/local_checks.h"
#include "doctor/remote_checks.h"
#include "identity/credentials.h"
#include "identity/repository_name.h"
#include "identity/service_repository.h"
#include "identity/slot.h"

namespace tovan::doctor {

namespace {

// The WAKEUP file the listener appends to: absent (made 0600), or a regular
// file or FIFO of this account with one name.
void checkWakeupFile(Report& report, const std::string& path) {
  const std::string subject = "WAKEUP file";
  if (path.empty()) {
    report.notChecked(subject, "none: WAKEUP lines go to standard output");
    return;
  }
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    report.pass(subject, path + " does not exist yet; the listener makes it, mode 0600");
    return;
  }
  const std::string fix = "remove it (the listener makes it anew), or give --log-file another path";
  if (S_ISLNK(st.st_mode)) return report.fail(subject, path + " is a symbolic link, which is not followed", fix);
  if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode)) {
    return report.fail(subject, path + " is not a regular file or FIFO", fix);
  }
  if (st.st_uid != ::geteuid()) {
    return report.fail(subject, fmt::format("{} is owned by uid {}, not by uid {} that runs this check", path, st.st_uid,
                                            ::geteuid()),
                       fix + " (a listener must run as the account its agent reads the file with)");
  }
  if (S_ISREG(st.st_mode) && st.st_nlink > 1) return report.fail(subject, path + " has a second name", fix);
  report.pass(subject, fmt::format("{}: a file of this account, mode {:04o}", path, st.st_mode & 07777));
}

}  // namespace

Report checkSlot(const agent::WakeupOptions& o, const HttpClient& client) {
  Report report;
  checkForgejoSettings(report);
  agent::RelayOptions r = o.relay;
  std::vector<std::string> problems;
  if (r.issue == 0 && r.branch.empty() && !r.all) problems.push_back("one of --issue, --branch, or --all is required");
  // The repository as `agent wakeup` settles it: --repo, TOVAN_REPO, the origin, the default.
  if (auto repo = serviceRepository(o.relay.repo)) {
    r.repo = repo->repo;
  } else {
    problems.push_back(repo.error().message());
  }
  if (problems.empty()) {
    report.pass("flags", "watching " + (r.all ? r.repo : r.issue != 0 ? fmt::format("{}#{}", r.repo, r.issue)
                                                                      : r.repo + " branch " + r.branch));
  } else {
    report.fail("flags", fmt::format("{}", fmt::join(problems, "; ")), "correct the unit's command line (or its environment file)");
  }

  // The slot and port as the listener finds them.
  std::string slot = o.slot;
  int64_t port = o.port;
  if (!(o.slotGiven && o.portGiven)) {
    if (auto info = currentSlotInfo()) {
      if (!o.slotGiven) slot = info->name;
      if (!o.portGiven) port = info->port;
    }
  }
  if (slot.empty()) {
    report.fail("slot name", "none: not inside a tovan-slot-N worktree and no --slot",
                "run the listener in its worktree (WorkingDirectory= of the unit) or give --slot");
  } else {
    report.pass("slot name", fmt::format("{}, port {}", slot, port));
  }
  std::string logFile = o.logFile;
  if (!o.logFileGiven && !slot.empty()) logFile = fmt::format("/tmp/wakeup-{}.log", slot);
  checkWakeupFile(report, logFile);

  auto fleetSecret = checkFleetSecret(report);
  if (fleetSecret) {
    checkRelay(report, client, "relay", r.relay, *fleetSecret);
  } else {
    report.notChecked("relay", "the fleet secret is not usable");
  }
  checkAnswers(report, client, "dispatcher", o.dispatcherURL,
               "start the dispatcher, or correct --dispatcher-url (its stop and dispatch messages come from there)");
  if (fleetSecret && !slot.empty() && port > 0) {
    checkListener(report, client, "listener on this host", fmt::format("http://127.0.0.1:{}", port), slot,
                  *fleetSecret, WhenSilent::NotChecked);
  }

  // The slot's own identities, as the listener and the agent's commands find them.
  auto all = loadAllCredentials();
  if (!all) {
    report.fail("credentials", all.error().message(), "repair or remove " + credentialsPath());
  } else if (auto entry = all->find(slot); slot.empty() || entry == all->end()) {
    report.notChecked("credentials", "no entry for the slot in " + credentialsPath() +
                                         " (tovan forgejo provision --save and tovan matrix provision --save make one)");
  } else {
    if (!entry->second.forgejoToken.empty()) {
      // The Forgejo the listener asks about commenters (--forgejo-url).
      std::string forgejo = o.forgejoURL;
      while (!forgejo.empty() && forgejo.back() == '/') forgejo.pop_back();
      if (checkForgejoReachable(report, client, forgejo)) {
        checkForgejoToken(report, client, forgejo, "slot " + slot, entry->second.forgejoToken);
      }
    }
    if (!entry->second.matrixToken.empty()) {
      checkMatrixToken(report, client, settings().matrixHomeserver, "Matrix token of slot " + slot,
                       entry->second.matrixToken);
    } else {
      report.notChecked("Matrix", "the slot's entry has no Matrix token: Matrix is off");
    }
  }

  // The code-search server, when a key is configured (SOURCEBOT_TOKEN or
  // ~/.config/tovan/sourcebot-token).
  const std::string subject = "code search at " + settings().sourcebotHost;
  if (auto key = codesearch::resolveSourcebotToken()) {
    auto repos = codesearch::sourcebotListRepos(codesearch::sourcebotBaseURL(settings().sourcebotHost), *key);
    if (repos) {
      report.pass(subject, fmt::format("answers with its key; {} repositories indexed", repos->size()));
    } else if (repos.error().message().rfind("Sourcebot returned HTTP 401", 0) == 0 ||
               repos.error().message().rfind("Sourcebot returned HTTP 403", 0) == 0) {
      report.fail(subject, "it refuses the key: " + repos.error().message(),
                  "make a new API key in Sourcebot's settings and put it in SOURCEBOT_TOKEN or "
                  "~/.config/tovan/sourcebot-token");
    } else {
      report.fail(subject, repos.error().message(),
                  "check TOVAN_SOURCEBOT_HOST and that this host can reach the server");
    }
  } else {
    report.notChecked(subject, "no key (SOURCEBOT_TOKEN, ~/.config/tovan/sourcebot-token): code search is off");
  }
  return report;
}

}  // namespace tovan::doctor
