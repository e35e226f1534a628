// The start-up, serving and shutdown of `relay run`.
#include "relay/run_command.h"

#include <fmt/format.h>

#include <optional>
#include <thread>

#include "core/duration.h"
#include "core/file.h"
#include "core/http_server.h"
#include "core/ip_address.h"
#include "core/text.h"
#include "core/log.h"
#include "core/periodic_task.h"
#include "core/service_notify.h"
#include "core/settings.h"
#include "core/shutdown_signal.h"
#include "core/time.h"
#include "core/tunable.h"
#include "identity/fleet_secret.h"
#include "identity/relay_renewal.h"
#include "relay/outbox.h"
#include "relay/relay_catch_up.h"
#include "relay/relay_metrics.h"
#include "relay/registration_table.h"
#include "relay/relay_service.h"

namespace tovan::relay {

namespace {

using namespace std::chrono_literals;

// Runs the relay from its options to its shutdown. The helpers settle the secrets first, and
// runRelay returns their errors before it restores any state. It then restores the registration
// table and the outbox, puts the service and the HTTP server over them, and starts the expiry
// sweep and, given a token, the catch-up rounds, which work on the same table and outbox. The
// calling thread stays in serve() until the shutdown task closes the server; after that the
// background work is stopped, the outbox last.
Result<std::string> webhookSecret(const RunOptions& o) {
  // A variable that is set but empty counts as unset, so the file is still read.
  if (std::string env = getEnv("TOVAN_WEBHOOK_SECRET"); !env.empty()) return env;
  auto secret = readOptionalSecretFile(o.webhookSecretFile);
  if (!secret) return Error::wrap("reading the webhook secret", secret.error());
  // Refusing an empty secret here keeps the rule of ServiceConfig that webhookSecret is never
  // empty when serving.
  if (secret->empty()) {
    return Error::make("no webhook secret: set TOVAN_WEBHOOK_SECRET or write it to " + o.webhookSecretFile +
                       " (mode 0600); it is the secret of the Forgejo webhook");
  }
  return secret;
}

int64_t nowUnix() { return Time::now().unixSeconds(); }

// The journal of undelivered events lies beside the registrations.
std::string journalPath(const std::string& stateFile) {
  // Without a state file the path stays empty; appending the suffix anyway would name a file
  // ".outbox" in the working directory.
  return stateFile.empty() ? std::string() : stateFile + ".outbox";
}

Result<std::string> catchUpToken(const RunOptions& o) {
  // An empty token is a valid result and means no catch-up; runRelay tests for it before it
  // creates the catch-up objects.
  if (o.forgejoTokenFile.empty()) return std::string();
  if (o.forgejoURL.empty()) return Error::make("--forgejo-token-file needs --forgejo-url (where to list the comments)");
  auto text = readSecretFile(o.forgejoTokenFile);
  if (!text) return Error::wrap("reading --forgejo-token-file", text.error());
  std::string token(trimSpace(*text));
  // A file of nothing but white space is an error, since an empty token returned from here would
  // silently turn catch-up off although the flag was given.
  if (token.empty()) return Error::make("reading --forgejo-token-file: " + o.forgejoTokenFile + " is empty");
  return token;
}

}  // namespace

// Returns an error when start-up fails and an empty one after a shutdown. Locals are destroyed in
// reverse order, so the order of declaration matters: what holds references to the table, the
// metrics or the outbox is declared after them.
Error runRelay(const RunOptions& o) {
  auto hookSecret = webhookSecret(o);
  if (!hookSecret) return hookSecret.error();
  auto fleetSecret = loadFleetSecret();
  if (!fleetSecret) return fleetSecret.error();
  if (fleetSecret->empty() && !o.openRegistration) {
    return Error::make("no fleet secret: " + whereTheFleetSecretGoes() +
                       ", or pass --open-registration to accept unsigned registrations");
  }

  auto metricsFrom = parseAddressRanges(o.allowFrom, "--allow-from");
  if (!metricsFrom) return metricsFrom.error();
  auto token = catchUpToken(o);
  if (!token) return token.error();
  // Checked even when no token is given, so a bad interval stops the start although catch-up would
  // be off.
  if (o.catchUpInterval.count() <= 0) return Error::make("invalid --catch-up-interval: it must be above zero");
  const auto interval = std::chrono::duration_cast<std::chrono::milliseconds>(o.catchUpInterval);

  // A tuned lifetime is also the default of the departure grace below: set to 10 minutes, it
  // shortens both unless relay_departure_grace is tuned too.
  const auto lifetime = std::chrono::duration_cast<std::chrono::seconds>(
      tunableDuration("relay_registration_lifetime", kRegistrationLifetime));
  // How long a deregistered listener's events are kept for it to register
  // again (a restart): as long as a registration lasts without renewal.
  const auto departureGrace =
      std::chrono::duration_cast<std::chrono::seconds>(tunableDuration("relay_departure_grace", lifetime));
  RegistrationTable table(o.stateFile, lifetime, departureGrace);
  for (const auto& line : table.load(nowUnix())) logf("relay: {}", line);

  MetricRegistry registry;
  RelayMetrics metrics(registry);
  OutboxSettings outboxSettings;
  // The callback holds metrics by reference, so metrics has to outlive the outbox.
  outboxSettings.onOutcome = [&metrics](const OutboxEvent& event, DeliveryOutcome outcome) {
    metrics.outcome(event, outcome);
    // A failed try is said by the outbox, with its wait; each success only at debug.
    if (outcome == DeliveryOutcome::Delivered && logEnabled(LogLevel::Debug)) {
      LogFields fields{{"delivery", event.id}, {"repo", event.repo}};
      // An id of 0 stands for an event without a comment, and the field is then left out.
      if (event.commentId != 0) fields.push_back({"comment", std::to_string(event.commentId)});
      logDebug("relay", "delivered", fields);
    }
  };
  // The default of 30s is set here; the three settings below fall back on the defaults of
  // OutboxSettings.
  outboxSettings.timeout = tunableDuration("relay_delivery_timeout", 30s);
  outboxSettings.firstRetry = tunableDuration("relay_retry_first", outboxSettings.firstRetry);
  outboxSettings.maxRetry = tunableDuration("relay_retry_max", outboxSettings.maxRetry);
  outboxSettings.maxPerReceiver = tunableCount("relay_outbox_max", outboxSettings.maxPerReceiver);
  Outbox outbox(outboxSettings, journalPath(o.stateFile), *fleetSecret, nowUnix);
  for (const auto& line : outbox.load()) logf("relay: {}", line);

  ServiceConfig config{*hookSecret, *fleetSecret, o.openRegistration, std::move(*metricsFrom)};
  RelayService service(config, table, outbox, nowUnix, &metrics);
  // Before the first POST: nothing goes to a departed listener, and what
  // was kept for one whose grace ran out while the relay was down is dropped.
  service.holdDepartedReceivers();
  service.expireRegistrations();
  outbox.start();
  // Declared after the service and so destroyed before it, as addRoutes requires.
  HttpServer server;
  service.addRoutes(server);
  if (auto err = server.listen("0.0.0.0", o.port)) return err;

  // Undelivered events whose receiver's registration did not survive the
  // restart (it expired while the relay was down) wait two renewal periods
  // for the receiver to register again before they are dropped.
  const auto started = std::chrono::steady_clock::now();
  const auto renewalGrace = 2 * relayRenewalPeriod();
  bool graceOver = false;
  // If the renewal period were 5 minutes, the wait would be 10: sweeps before that only expire
  // registrations, and the first one after it also drops the outboxes of receivers that are not
  // registered.
  PeriodicTask sweep(tunableDuration("relay_expiry_sweep", 1min), [&] {
    const size_t n = service.expireRegistrations();
    // An expiry meanwhile does not cut that wait short for the others.
    if (!graceOver && std::chrono::steady_clock::now() - started < renewalGrace) return;
    // The first sweep past the wait drops outboxes even when n is 0, because nothing was dropped
    // during the wait; later sweeps do so only when a registration has just expired.
    if (n > 0 || !graceOver) {
      graceOver = true;
      service.retainRegisteredReceivers();
    }
  });

  // Catch-up: a first round at once, then one per interval.
  const HttpClient forgejoClient(30s);
  // Declared before the task and the thread because both call it through a reference. Without a
  // token all three stay empty, which the shutdown below checks for.
  std::unique_ptr<RelayCatchUp> catchUp;
  std::optional<PeriodicTask> catchUpTask;
  std::thread startRound;
  if (!token->empty()) {
    std::string base = o.forgejoURL;
    while (!base.empty() && base.back() == '/') base.pop_back();
    catchUp = RelayCatchUp::overForgejo({base, *token}, forgejoClient, table, outbox, nowUnix, &metrics);
    startRound = std::thread([&] { catchUp->round(); });  // registrations are served meanwhile
    catchUpTask.emplace(interval, [&] { catchUp->round(); });
    logf("relay: catching up on the registered repositories' comments from {} every {}", base,
         formatDuration(interval));
  } else {
    logf("relay: no --forgejo-token-file: deliveries that Forgejo failed to make (while this relay was down or "
         "unreachable) cannot be recovered for the listeners");
  }

  ShutdownSignal signal;
  if (auto err = signal.catchSignals()) return err;
  // Closing the server lets serve() return, and the rest of the shutdown then runs in the calling
  // thread. A failed notification is only logged, so the server is closed all the same.
  ShutdownTask shutdownTask(signal, [&] {
    logf("relay: shutting down...");
    if (auto err = notifyStopping()) logf("relay: {}", err.message());
    server.close();
  });

  // An empty secret gets this far only with --open-registration; without it the check at the start
  // has already returned an error.
  if (fleetSecret->empty()) {
    logf("relay: WARNING: open registration: without a fleet secret anyone who can reach port {} can "
         "register a URL and receive the repository's events",
         server.port());
  } else if (o.openRegistration) {
    logf("relay: open registration: unsigned registrations are accepted beside signed ones; anyone who can "
         "reach port {} can register a URL and receive the repository's events",
         server.port());
  } else {
    logf("relay: registrations must be signed with the fleet secret");
  }
  logf("relay: registrations expire {} after their last renewal; a deregistered listener's events are kept {} for "
       "it to register again; state file {}",
       formatDuration(lifetime), formatDuration(departureGrace), o.stateFile.empty() ? "(none)" : o.stateFile);
  logf("relay: listening on :{} (Forgejo webhook: /hooks/forgejo)", server.port());
  // Readiness is announced only once the port is listening, and a failure to announce it does not
  // stop the relay.
  if (auto err = notifyReady(fmt::format("listening on :{}", server.port()))) logf("relay: {}", err.message());
  server.serve();
  // The rounds and the sweep work on the outbox, so they are ended before it is stopped.
  if (catchUpTask) catchUpTask->stop();
  // Waits for a first round that is still running; without a token no thread was started, and
  // joining it would throw.
  if (startRound.joinable()) startRound.join();
  sweep.stop();
  outbox.stop();
  return {};
}

}  // namespace tovan::relay
