// The doctor's checks of the services a host talks to: Forgejo (reachable,
// TLS trusted, tokens, permission, the repository's webhook), the relay (and
// whether it shares the fleet secret), a slot's wakeup listener, Matrix.
#pragma once

#include <optional>
#include <string>

#include "core/http_client.h"
#include "doctor/report.h"

namespace tovan::doctor {

// Any HTTP answer from Forgejo's base URL counts as reachable; for https
// the certificate must be trusted. False when Forgejo cannot be asked.
bool checkForgejoReachable(Report& report, const HttpClient& client, const std::string& baseURL);

// GET /api/v1/user with the token: its login, or nullopt (reported).
// `owner` names the token's user in the line ("the dispatcher", "slot tovan-slot-1").
std::optional<std::string> checkForgejoToken(Report& report, const HttpClient& client, const std::string& baseURL,
                                             const std::string& owner, const std::string& token);

// The login's permission on the repository: the dispatcher asks Forgejo
// for commenters' permission and lists the webhooks, which takes admin.
void checkDispatcherPermission(Report& report, const HttpClient& client, const std::string& baseURL,
                               const std::string& repo, const std::string& login, const std::string& token);

// The repository's webhooks: one that posts JSON to the relay's
// /hooks/forgejo, active, with the events the relay needs.
void checkWebhook(Report& report, const HttpClient& client, const std::string& baseURL, const std::string& repo,
                  const std::string& token, const std::string& relayURL);

// The relay answers its /healthz, and its /fleet-check accepts this host's
// signature (the same fleet secret on both sides). `subject` names it.
void checkRelay(Report& report, const HttpClient& client, const std::string& subject, const std::string& relayURL,
                const std::string& fleetSecret);

enum class WhenSilent { Fails, NotChecked };

// A slot's wakeup listener answers as `name` and proves the fleet secret.
void checkListener(Report& report, const HttpClient& client, const std::string& subject, const std::string& url,
                   const std::string& name, const std::string& fleetSecret, WhenSilent whenSilent);

// A Matrix access token's user ID (GET /_matrix/client/v3/account/whoami).
void checkMatrixToken(Report& report, const HttpClient& client, const std::string& homeserver,
                      const std::string& subject, const std::string& token);

// Some HTTP answer from `url` + "/healthz".
void checkAnswers(Report& report, const HttpClient& client, const std::string& subject, const std::string& url,
                  const std::string& fix);

}  // namespace tovan::doctor
