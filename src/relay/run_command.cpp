// The start-up, serving and shutdown of `relay run`.
#include "relay/run_command.h"

#include <fmt/format.h>

#include "core/duration.h"
#include "core/http_server.h"
#include "core/log.h"
#include "core/periodic_task.h"
#include "core/settings.h"
#include "core/shutdown_signal.h"
#include "core/time.h"
#include "core/tunable.h"
#include "identity/fleet_secret.h"
#include "relay/fan_out.h"
#include "relay/registration_table.h"
#include "relay/relay_service.h"

namespace tovan::relay {

namespace {

using namespace std::chrono_literals;

Result<std::string> webhookSecret(const RunOptions& o) {
  if (std::string env = getEnv("TOVAN_WEBHOOK_SECRET"); !env.empty()) return env;
  auto secret = readOptionalSecretFile(o.webhookSecretFile);
  if (!secret) return Error::wrap("reading the webhook secret", secret.error());
  if (secret->empty()) {
    return Error::make("no webhook secret: set TOVAN_WEBHOOK_SECRET or write it to " + o.webhookSecretFile +
                       " (mode 0600); it is the secret of the Forgejo webhook");
  }
  return secret;
}

int64_t nowUnix() { return Time::now().unixSeconds(); }

}  // namespace

Error runRelay(const RunOptions& o) {
  auto hookSecret = webhookSecret(o);
  if (!hookSecret) return hookSecret.error();
  auto fleetSecret = loadFleetSecret();
  if (!fleetSecret) return fleetSecret.error();
  if (fleetSecret->empty() && !o.openRegistration) {
    return Error::make("no fleet secret: " + whereTheFleetSecretGoes() +
                       ", or pass --open-registration to accept unsigned registrations");
  }

  const auto lifetime = std::chrono::duration_cast<std::chrono::seconds>(
      tunableDuration("relay_registration_lifetime", kRegistrationLifetime));
  RegistrationTable table(o.stateFile, lifetime);
  for (const auto& line : table.load(nowUnix())) logf("relay: {}", line);

  FanOutSettings fanOutSettings;
  fanOutSettings.timeout = tunableDuration("relay_delivery_timeout", 30s);
  FanOut fanOut(fanOutSettings, *fleetSecret);

  ServiceConfig config{*hookSecret, *fleetSecret, o.openRegistration};
  RelayService service(config, table, fanOut, nowUnix);
  HttpServer server;
  service.addRoutes(server);
  if (auto err = server.listen("0.0.0.0", o.port)) return err;

  PeriodicTask sweep(tunableDuration("relay_expiry_sweep", 1min), [&] {
    if (size_t n = table.expire(nowUnix()); n > 0) logf("relay: {} registrations expired", n);
  });

  ShutdownSignal signal;
  if (auto err = signal.catchSignals()) return err;
  ShutdownTask shutdownTask(signal, [&] {
    logf("relay: shutting down...");
    server.close();
  });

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
  logf("relay: registrations expire {} after their last renewal; state file {}",
       formatDuration(lifetime), o.stateFile.empty() ? "(none)" : o.stateFile);
  logf("relay: listening on :{} (Forgejo webhook: /hooks/forgejo)", server.port());
  server.serve();
  sweep.stop();
  fanOut.stop();
  return {};
}

}  // namespace tovan::relay
