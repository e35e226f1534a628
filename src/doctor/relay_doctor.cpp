// `tovan doctor relay`: what `relay run` with these flags needs, and the
// relay already running on its port, if any.
#include <fmt/format.h>

#include "core/settings.h"
#include "doctor/doctors.h"
#include "doctor/local_checks.h"
#include "doctor/remote_checks.h"

namespace tovan::doctor {

Report checkRelayHost(const relay::RunOptions& o, const HttpClient& client) {
  Report report;
  if (o.port < 1 || o.port > 65535) {
    report.fail("flags", fmt::format("--port {} is not between 1 and 65535", o.port), "correct the unit's command line");
  }
  if (std::string env = getEnv("TOVAN_WEBHOOK_SECRET"); !env.empty()) {
    report.pass("webhook secret", "set by TOVAN_WEBHOOK_SECRET");
  } else {
    checkSecretFile(report, "webhook secret", o.webhookSecretFile);
  }
  auto fleetSecret = checkFleetSecret(report);
  if (fleetSecret && fleetSecret->empty()) {
    if (o.openRegistration) {
      report.pass("registrations", "unsigned ones accepted (--open-registration): anyone who can reach the port "
                                   "can receive the repository's events");
    } else {
      report.fail("registrations", "no fleet secret and no --open-registration: the relay does not start",
                  "set TOVAN_FLEET_SECRET (the same on every host), or give --open-registration");
    }
  }
  checkStateFile(report, "state file", o.stateFile);

  // A relay already serving here must have the secret this environment gives.
  const std::string local = fmt::format("http://127.0.0.1:{}", o.port);
  HttpRequest probe;
  probe.url = local + "/healthz";
  if (!client.send(probe)) {
    report.notChecked("relay on this host", "nothing answers at " + local + " (the relay is not running)");
  } else if (fleetSecret) {
    checkRelay(report, client, "relay on this host", local, *fleetSecret);
  }
  return report;
}

}  // namespace tovan::doctor
