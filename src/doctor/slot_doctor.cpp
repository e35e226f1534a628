// `tovan doctor slot`: what `agent wakeup` with these flags, in this
// directory, needs, and the listener already running on its port, if any.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "agent/wakeup_filters.h"
#include "codesearch/sourcebot.h"
#include "core/settings.h"
#include "core/text.h"
#include "doctor/doctors.h"
#include "doctor/local_checks.h"
#include "doctor/remote_checks.h"
#include "identity/credentials.h"
#include "identity/forge_permission.h"
#include "identity/repository_name.h"
#include "identity/service_repository.h"
#include "identity/slot.h"
#include "identity/tokens.h"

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
  // lstat examines the name itself. With stat a symbolic link would be followed, and the link test
  // below could never be true.
  if (::lstat(path.c_str(), &st) != 0) {
    report.pass(subject, path + " does not exist yet; the listener makes it, mode 0600");
    return;
  }
  const std::string fix = "remove it (the listener makes it anew), or give --log-file another path";
  // The tests run from the kind of file to its owner to its links, and the first that fails is the
  // only one reported.
  if (S_ISLNK(st.st_mode)) return report.fail(subject, path + " is a symbolic link, which is not followed", fix);
  if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode)) {
    return report.fail(subject, path + " is not a regular file or FIFO", fix);
  }
  // Compares with the effective uid of this process, so the check means something only when run as
  // the account the listener runs under.
  if (st.st_uid != ::geteuid()) {
    return report.fail(subject, fmt::format("{} is owned by uid {}, not by uid {} that runs this check", path, st.st_uid,
                                            ::geteuid()),
                       fix + " (a listener must run as the account its agent reads the file with)");
  }
  // A link count above 1 means another hard link leads to the same file. Only regular files are
  // tested, so a FIFO passes whatever its count.
  if (S_ISREG(st.st_mode) && st.st_nlink > 1) return report.fail(subject, path + " has a second name", fix);
  // The mask drops the file type bits and keeps the permission bits: 0100600 is shown as 0600.
  report.pass(subject, fmt::format("{}: a file of this account, mode {:04o}", path, st.st_mode & 07777));
}

// Where the listener's token came from, named without the token.
std::string commenterTokenSource(const std::string& token) {
  // Works backwards from the token's value, trying the sources in the order they are searched. If
  // the slot's entry and FORGEJO_TOKEN hold the same token, the slot's entry is named.
  if (auto found = findCurrentSlot(); found && *found) {
    if (auto all = loadAllCredentials()) {
      if (auto entry = all->find((*found)->name); entry != all->end() && entry->second.forgejoToken == token) {
        return fmt::format("the forgejo_token of {} in {}", (*found)->name, credentialsPath());
      }
    }
  }
  if (trimSpace(getEnv("FORGEJO_TOKEN")) == token) return "FORGEJO_TOKEN";
  // Reached by elimination: the token matched neither of the other two sources.
  return "tea's configuration";
}

// The token the listener asks Forgejo about commenters with, found as it
// finds it (the slot's saved token, then FORGEJO_TOKEN, then tea), and the
// question it asks: the permission of an account on the repository, here
// the token's own. The token, when there is one.
std::optional<std::string> checkCommenterToken(Report& report, const HttpClient& client,
                                               const agent::WakeupOptions& o, const std::string& slot,
                                               const std::string& repo, const std::string& forgejo) {
  const std::string subject = "commenter check";
  // Both early returns give no token, which tells checkSlot that nothing was asked of Forgejo
  // here, so it checks the slot's own token itself.
  if (o.allowAnyCommenter) {
    report.notChecked(subject, "none: --allow-any-commenter passes every comment to the agent unchecked");
    return std::nullopt;
  }
  // An empty filter does not skip the check; only a non-empty one that leaves out issue_comment
  // does.
  if (auto events = agent::splitFilter(o.events); !events.empty() && events.count("issue_comment") == 0) {
    report.notChecked(subject, "none: --events leaves out issue_comment");
    return std::nullopt;
  }
  // A URL without a readable host name is looked up under an empty host instead of stopping the
  // check.
  auto token = resolveSlotFirstToken(urlHostName(forgejo).value_or(""), resolveToken);
  if (!token) {
    report.fail(subject, "no Forgejo token to ask about commenters with: the listener drops every issue_comment",
                fmt::format("run 'tovan forgejo provision {}--save' (or give the listener FORGEJO_TOKEN), or give "
                            "--allow-any-commenter",
                            slot.empty() ? "" : "--slot " + slot + " "));
    return std::nullopt;
  }
  // This pass says only that a token was found and where. Whether Forgejo accepts it is settled by
  // the lines that follow.
  report.pass(subject, "commenters' permission is asked of " + forgejo + " with the token from " +
                           commenterTokenSource(*token));
  // From here on the token is returned even when a check fails, because the caller uses it to
  // avoid asking about the same token twice.
  if (!checkForgejoReachable(report, client, forgejo)) return *token;
  auto login = checkForgejoToken(report, client, forgejo, "the commenter check", *token);
  // The permission question needs both an account and a well-formed repository name; without
  // either, the lines already reported stand alone.
  if (!login || !checkRepository(repo).ok()) return *token;

  const std::string permissionSubject = "commenters' permission on " + repo;
  // The shared_ptr shares ownership with an empty one, so it points at client without ever
  // deleting it. This is sound only while client outlives permissions, which holds because
  // permissions is local to this call.
  ForgePermissionCache permissions(forgejo, *token, std::shared_ptr<const HttpClient>(std::shared_ptr<void>(), &client));
  auto answer = permissions.lookup(repo, *login);
  if (!answer) {
    report.fail(permissionSubject, answer.error().message(),
                "give the token the repository scope, and check that --forgejo-url names the Forgejo the "
                "comments come from");
  } else if (answer->kind == ForgePermission::Kind::NotCollaborator) {
    report.fail(permissionSubject,
                fmt::format("Forgejo answers HTTP {} for the token's own account {}: the listener would drop "
                            "every comment but its own accounts'",
                            answer->status, *login),
                fmt::format("make {} a collaborator of {} (Settings \u2192 Collaborators)", *login, repo));
  } else {
    // Passes whatever the permission is, since the point is that Forgejo answers the question. A
    // Writer is shown as "write permission", others by their own word, and an empty one as "no
    // permission".
    report.pass(permissionSubject,
                fmt::format("Forgejo answers it; the token's own account {} has {}", *login,
                            answer->kind == ForgePermission::Kind::Writer
                                ? "write permission"
                                : (answer->permission.empty() ? "no" : answer->permission) + " permission"));
  }
  return *token;
}

}  // namespace

// Runs the checks in the order the listener depends on things: flags, slot and port, files,
// services, then the slot's credentials. A failure does not end the run; it only skips checks that
// need the missing value, so one report shows as much as can be known.
Report checkSlot(const agent::WakeupOptions& o, const HttpClient& client) {
  Report report;
  checkForgejoSettings(report);
  // A copy, because the repository is replaced below by the settled one while the options stay as
  // given.
  agent::RelayOptions r = o.relay;
  std::vector<std::string> problems;
  // Problems are gathered so that a missing target and an unusable repository appear together in
  // one "flags" line.
  if (r.issue == 0 && r.branch.empty() && !r.all) problems.push_back("one of --issue, --branch, or --all is required");
  // The repository as `agent wakeup` settles it: --repo, TOVAN_REPO, the origin, the default.
  if (auto repo = serviceRepository(o.relay.repo)) {
    r.repo = repo->repo;
  } else {
    problems.push_back(repo.error().message());
  }
  if (problems.empty()) {
    // --all takes precedence over an issue and an issue over a branch: issue 12 of team/app is
    // shown as "team/app#12" even when a branch is set as well.
    report.pass("flags", "watching " + (r.all ? r.repo : r.issue != 0 ? fmt::format("{}#{}", r.repo, r.issue)
                                                                      : r.repo + " branch " + r.branch));
  } else {
    report.fail("flags", fmt::format("{}", fmt::join(problems, "; ")), "correct the unit's command line (or its environment file)");
  }

  // The slot and port as the listener finds them.
  std::string slot = o.slot;
  int64_t port = o.port;
  // The worktree is consulted only when a flag is missing, and each flag given wins on its own:
  // with just --slot, the port still comes from the worktree.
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
  // For tovan-slot-1 this gives /tmp/wakeup-tovan-slot-1.log. An explicit --log-file is kept even
  // when empty, which checkWakeupFile reads as standard output.
  if (!o.logFileGiven && !slot.empty()) logFile = fmt::format("/tmp/wakeup-{}.log", slot);
  checkWakeupFile(report, logFile);

  auto fleetSecret = checkFleetSecret(report);
  // No value means the secret cannot be used, so the relay and listener checks are skipped. A
  // usable but empty one is a valid case that checkRelay handles.
  if (fleetSecret) {
    checkRelay(report, client, "relay", r.relay, *fleetSecret);
  } else {
    report.notChecked("relay", "the fleet secret is not usable");
  }
  checkAnswers(report, client, "dispatcher", o.dispatcherURL,
               "start the dispatcher, or correct --dispatcher-url (its stop and dispatch messages come from there)");
  // A listener that is not running is no failure here, because this check can be run before the
  // unit is started. Without a slot name or a port there is nothing to address.
  if (fleetSecret && !slot.empty() && port > 0) {
    checkListener(report, client, "listener on this host", fmt::format("http://127.0.0.1:{}", port), slot,
                  *fleetSecret, WhenSilent::NotChecked);
  }

  // The Forgejo the listener asks about commenters (--forgejo-url).
  std::string forgejo = o.forgejoURL;
  while (!forgejo.empty() && forgejo.back() == '/') forgejo.pop_back();
  // Holds the token already asked about, or nothing if the commenter check was skipped or found
  // none; the credentials step compares against it.
  const auto commenterToken = checkCommenterToken(report, client, o, slot, r.repo, forgejo);

  // The slot's own identities, as the listener and the agent's commands find them.
  auto all = loadAllCredentials();
  // An unreadable credentials file is a failure, while a readable one without an entry for this
  // slot is only "not checked", since a slot can do without saved tokens.
  if (!all) {
    report.fail("credentials", all.error().message(), "repair or remove " + credentialsPath());
  } else if (auto entry = all->find(slot); slot.empty() || entry == all->end()) {
    report.notChecked("credentials", "no entry for the slot in " + credentialsPath() +
                                         " (tovan forgejo provision --save and tovan matrix provision --save make one)");
  } else {
    // Asked above when it is the commenter check's token.
    if (!entry->second.forgejoToken.empty() && commenterToken != entry->second.forgejoToken) {
      // Reached when the saved token differs from the commenter check's, or when that check had
      // none. Forgejo may then appear a second time in the report, as reachability is asked again
      // before the token.
      if (checkForgejoReachable(report, client, forgejo)) {
        checkForgejoToken(report, client, forgejo, "slot " + slot, entry->second.forgejoToken);
      }
    }
    if (!entry->second.matrixToken.empty()) {
      checkMatrixToken(report, client, settings().matrixHomeserver, "Matrix token of slot " + slot,
                       entry->second.matrixToken);
    } else {
      // An entry without a Matrix token is a legitimate setup, so it is noted and not failed.
      report.notChecked("Matrix", "the slot's entry has no Matrix token: Matrix is off");
    }
  }

  // The code-search server, when a key is configured (SOURCEBOT_TOKEN or
  // ~/.config/tovan/sourcebot-token).
  const std::string subject = "code search at " + settings().sourcebotHost;
  // Having no key means the feature is off, which is no failure; once a key exists, everything but
  // a list of repositories is.
  if (auto key = codesearch::resolveSourcebotToken()) {
    // Listing the repositories tests address, key and index in a single request, and its size goes
    // into the finding.
    auto repos = codesearch::sourcebotListRepos(codesearch::sourcebotBaseURL(settings().sourcebotHost), *key);
    if (repos) {
      report.pass(subject, fmt::format("answers with its key; {} repositories indexed", repos->size()));
    } else if (repos.error().message().rfind("Sourcebot returned HTTP 401", 0) == 0 ||
               repos.error().message().rfind("Sourcebot returned HTTP 403", 0) == 0) {
      // A refused key is recognised by the start of the error text, HTTP 401 or 403, so this
      // depends on that wording. Any other error is put down to the host setting or the network
      // below.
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
