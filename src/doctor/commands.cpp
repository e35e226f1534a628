// The `doctor` group and its three commands, each with the flags of the
// service it checks and --json.
#include "doctor/commands.h"

#include <chrono>
#include <memory>

#include <fmt/format.h>

#include "agent/wakeup_flags.h"
#include "core/console.h"
#include "dispatcher/run_flags.h"
#include "doctor/doctors.h"
#include "relay/run_flags.h"

namespace tovan::doctor {

namespace {

// Every request of the checks ends: a service that hangs is reported as
// not answering rather than holding the check up.
constexpr std::chrono::seconds kCheckTimeout{10};

// A raw string: line breaks, indentation and backslashes go into the help as typed, and a closing
// parenthesis directly followed by a double quote would end it. The promise about the exit status
// is kept by finish, which looks at failed checks only.
constexpr const char* kGroupLong = R"(Checks one host's part of the deployment, from the same flags, settings and
files its service uses: give "tovan doctor dispatcher" the flags of "tovan
dispatcher run", "tovan doctor relay" those of "tovan relay run" and "tovan
doctor slot" those of "tovan agent wakeup" (run it in the slot's worktree).

Each check is one line: a check mark when it passed, a cross with what to do
when it failed, a dash when it could not be made (and why). The exit status
is 0 only when nothing failed. Nothing is changed anywhere.

With a unit's environment file and the files it hands over as credentials:
  sudo sh -c 'set -a; . /etc/tovan/dispatcher.env; exec tovan doctor dispatcher \
    --repo "$TOVAN_REPO" --port "$TOVAN_DISPATCHER_PORT" \
    --state-file /var/lib/tovan/dispatcher-state.json \
    --forgejo-token-file /etc/tovan/forgejo-token \
    --slot-token-file /etc/tovan/slot-tokens $TOVAN_DISPATCHER_ARGS')";

// Lives behind a shared pointer because two holders need it: the flag set that writes the value
// and the run handler that reads it later.
struct DoctorOutput {
  bool json = false;
};

// Prints the whole report first and then settles the result, so the lines appear whether or not
// something failed. Only Failed counts against the run; a check that could not be made leaves it
// successful. With 2 failures in a report of 9 the error reads "doctor: 2 of 9 checks failed".
Error finish(const Report& report, const DoctorOutput& output) {
  printOut(output.json ? report.json() : report.text());
  const std::size_t failed = report.count(CheckStatus::Failed);
  if (failed == 0) return {};
  return cli::shownFailure(fmt::format("doctor: {} of {} checks failed", failed, report.checks().size()));
}

// Shared by the three commands so that the flag has the same name, default and help text in each
// of them.
void addJsonFlag(cli::FlagSet& f, const std::shared_ptr<DoctorOutput>& output) {
  f.boolVar(output, &DoctorOutput::json, "json", false, "Print one JSON document instead of lines");
}

// Sets the command up without checking anything. The flags write into the two shared objects, and
// the handler reads them only when the command runs, so it sees the parsed values and not the
// defaults of this moment.
void fillDispatcherCheck(cli::Command& d) {
  auto dispatcherOptions = std::make_shared<dispatcher::RunOptions>();
  auto dispatcherOutput = std::make_shared<DoctorOutput>();
  dispatcher::addRunFlags(d.flags(), dispatcherOptions);
  addJsonFlag(d.flags(), dispatcherOutput);
  // The pointers are captured by value: the copies keep both objects alive after this function has
  // returned. Capturing by reference would leave the handler with dangling locals.
  d.setRun([dispatcherOptions, dispatcherOutput](cli::Command&, const cli::Args&) {
    HttpClient client(kCheckTimeout);
    return finish(checkDispatcher(*dispatcherOptions, client), *dispatcherOutput);
  });
}

// Same pattern as fillDispatcherCheck with the relay's options. The flags come from
// relay::addRunFlags, so a flag added there is accepted here too, but it is checked only once
// checkRelayHost looks at it.
void fillRelayCheck(cli::Command& r) {
  auto relayOptions = std::make_shared<relay::RunOptions>();
  auto relayOutput = std::make_shared<DoctorOutput>();
  relay::addRunFlags(r.flags(), relayOptions);
  addJsonFlag(r.flags(), relayOutput);
  r.setRun([relayOptions, relayOutput](cli::Command&, const cli::Args&) {
    HttpClient client(kCheckTimeout);
    return finish(checkRelayHost(*relayOptions, client), *relayOutput);
  });
}

// Differs from the other two in its handler: the options pass through agent::givenWakeupOptions
// together with the command itself, so the Command parameter is needed here and must not be
// dropped.
void fillSlotCheck(cli::Command& s) {
  auto slotOptions = std::make_shared<agent::WakeupOptions>();
  auto slotOutput = std::make_shared<DoctorOutput>();
  agent::addWakeupFlags(s.flags(), slotOptions);
  addJsonFlag(s.flags(), slotOutput);
  s.setRun([slotOptions, slotOutput](cli::Command& c, const cli::Args&) {
    HttpClient client(kCheckTimeout);
    return finish(checkSlot(agent::givenWakeupOptions(c, *slotOptions), client), *slotOutput);
  });
}

// Each entry pairs its help with a fill function that is handed over uncalled, so options and
// flags are made when that function is invoked. The long helps list the checks by hand; a check
// added to or removed from a doctor has to be changed here as well.
void fillDoctor(cli::Command& group) {
  group.addLazily({.use = "dispatcher",
                   .shortHelp = "Check what \"dispatcher run\" with these flags needs",
                   .longHelp = "Takes the flags of \"tovan dispatcher run\". Checks the token and secret files,\n"
                               "the settings, the state file, Forgejo (reachable, TLS trusted, each token, the\n"
                               "dispatcher's permission, the repository's webhook), the relay and its fleet\n"
                               "secret, each --slot's listener (its name and its fleet secret) and Matrix."},
                  fillDispatcherCheck);
  group.addLazily({.use = "relay",
                   .shortHelp = "Check what \"relay run\" with these flags needs",
                   .longHelp = "Takes the flags of \"tovan relay run\". Checks the webhook secret, the fleet\n"
                               "secret, the state file, the catch-up token (--forgejo-token-file: its file,\n"
                               "and that Forgejo takes it) and, when a relay already answers on --port, that\n"
                               "it has the fleet secret this environment gives."},
                  fillRelayCheck);
  // The only one of the three whose result depends on the directory it is started in, which is why
  // the help tells the reader to run it in the worktree.
  group.addLazily({.use = "slot",
                   .shortHelp = "Check what \"agent wakeup\" with these flags, here, needs",
                   .longHelp = "Takes the flags of \"tovan agent wakeup\"; run it in the slot's worktree. Checks\n"
                               "the flags, the slot name and port, the WAKEUP file, the fleet secret, the\n"
                               "relay, the dispatcher, the listener already running on the port (its name and\n"
                               "its fleet secret), the token the listener asks Forgejo about commenters with\n"
                               "(found as the listener finds it, and asked what it asks) and the slot's\n"
                               "Forgejo and Matrix tokens."},
                  fillSlotCheck);
}

}  // namespace

// Puts a single entry on the root; the three checks below it are added by fillDoctor.
void registerCommands(cli::Command& root) {
  root.addLazily({.use = "doctor",
                  .shortHelp = "Check a host's configuration: tokens, secrets, Forgejo, relay, slots",
                  .longHelp = kGroupLong},
                 fillDoctor);
}

}  // namespace tovan::doctor
