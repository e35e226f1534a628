// The flags of `relay run` (see run_flags.h).
#include "relay/run_flags.h"

#include "core/settings.h"

namespace tovan::relay {

// Binds each command-line flag to a field of one shared RunOptions, with its default and help
// text, so that parsing fills the struct that runRelay later reads.
void addRunFlags(cli::FlagSet& f, const std::shared_ptr<RunOptions>& o) {
  f.intVar(o, &RunOptions::port, "port", 8080, "Port of the relay's HTTP server");
  // RunOptions by itself leaves this field empty, which keeps registrations in memory only; it is
  // this default that makes a plain command line persist them.
  f.stringVar(o, &RunOptions::stateFile, "state-file", "/tmp/tovan-relay-registrations.json",
              "Path to keep registrations across restarts (empty string disables)");
  // HOME is read when the flags are added, not when the file is opened.
  f.stringVar(o, &RunOptions::webhookSecretFile, "webhook-secret-file",
              getEnv("HOME") + "/.config/tovan/webhook-secret",
              "File holding the Forgejo webhook's secret, used when TOVAN_WEBHOOK_SECRET is unset");
  f.boolVar(o, &RunOptions::openRegistration, "open-registration", false,
            "Accept registrations not signed with the fleet secret (anyone who can reach the port can then "
            "receive the repository's events)");
  f.stringVar(o, &RunOptions::forgejoURL, "forgejo-url", "",
              "Forgejo base URL whose comments the relay catches up on (with --forgejo-token-file)");
  f.stringVar(o, &RunOptions::forgejoTokenFile, "forgejo-token-file", "",
              "File (mode 0600) holding a Forgejo token that may read the registered repositories; enables catch-up");
  f.durationVar(o, &RunOptions::catchUpInterval, "catch-up-interval", std::chrono::minutes(1),
                "How often the registered repositories' comments are listed to catch up on missed deliveries");
  f.stringArrayVar(o, &RunOptions::allowFrom, "allow-from",
                   "address or CIDR range that may also read /metrics, besides loopback (repeatable)");
  // This shared_ptr points at the log member but shares ownership of the whole RunOptions, so the
  // options stay alive as long as the log flags hold it.
  cli::addLogFlags(f, std::shared_ptr<cli::LogOptions>(o, &o->log));
}

}  // namespace tovan::relay
