// `tovan doctor relay`: what `relay run` with these flags needs, and the
// relay already running on its port, if any.
#include <fmt/format.h>

#include "core/settings.h"
#include "doctor/doctors.h"
#include "doctor/local_checks.h"
#include "doctor/remote_checks.h"

namespace tovan::doctor {

namespace {

// The token `relay run --forgejo-token-file` lists the registered
// repositories' comments with, and whether Forgejo takes it.
void checkCatchUpToken(Report& report, const HttpClient& client, const relay::RunOptions& o) {
  const std::string subject = "catch-up token file";
  // Running without the file is a valid set-up, so the line explains what is lost instead of
  // failing, and the URL is not looked at.
  if (o.forgejoTokenFile.empty()) {
    report.notChecked(subject, "none: no --forgejo-token-file, so deliveries Forgejo failed to make (while the "
                               "relay was down or unreachable) cannot be recovered for the listeners");
    return;
  }
  // The result is not acted on yet: the URL is judged first, so a bad file and a missing URL both
  // show up in one run.
  auto token = checkSecretFile(report, subject, o.forgejoTokenFile);
  // Trailing slashes are cut before the test for empty, so a value of "/" is treated like no URL
  // at all.
  std::string forgejo = o.forgejoURL;
  while (!forgejo.empty() && forgejo.back() == '/') forgejo.pop_back();
  if (forgejo.empty()) {
    report.fail("catch-up", "--forgejo-token-file without --forgejo-url: the relay does not start",
                "give --forgejo-url, the Forgejo whose comments the relay lists");
    return;
  }
  // checkSecretFile has already written the failure, so there is nothing to add.
  if (!token) return;
  if (checkForgejoReachable(report, client, forgejo)) {
    checkForgejoToken(report, client, forgejo, "the relay's catch-up", *token);
  } else {
    report.notChecked("Forgejo token of the relay's catch-up", "Forgejo could not be asked");
  }
}

}  // namespace

// Local checks come first and the probe of a running relay last, as it needs the fleet secret
// found on the way. A failure does not stop the checks after it.
Report checkRelayHost(const relay::RunOptions& o, const HttpClient& client) {
  Report report;
  if (o.port < 1 || o.port > 65535) {
    report.fail("flags", fmt::format("--port {} is not between 1 and 65535", o.port), "correct the unit's command line");
  }
  if (std::string env = getEnv("TOVAN_WEBHOOK_SECRET"); !env.empty()) {
    report.pass("webhook secret", "set by TOVAN_WEBHOOK_SECRET");
  } else {
    // Only the report line is wanted here; the secret itself is dropped, as nothing further down
    // compares it.
    checkSecretFile(report, "webhook secret", o.webhookSecretFile);
  }
  auto fleetSecret = checkFleetSecret(report);
  // Covers just the case of no secret being configured. An unusable one is nullopt and already
  // reported, and with a usable one registrations need no line of their own.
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
  checkCatchUpToken(report, client, o);

  // A relay already serving here must have the secret this environment gives.
  const std::string local = fmt::format("http://127.0.0.1:{}", o.port);
  HttpRequest probe;
  probe.url = local + "/healthz";
  // An answer of any status counts as a relay being there. Silence is "not checked" and not a
  // failure, because the doctor may be run before the service is started.
  if (!client.send(probe)) {
    report.notChecked("relay on this host", "nothing answers at " + local + " (the relay is not running)");
  } else if (fleetSecret) {
    // Asked with this environment's secret, so a relay started with another one shows up. If the
    // secret is unusable no line is written here; checkFleetSecret has reported it.
    checkRelay(report, client, "relay on this host", local, *fleetSecret);
  }
  return report;
}

}  // namespace tovan::doctor
