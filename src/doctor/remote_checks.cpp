// Checks of Forgejo, the relay, listeners and Matrix (see remote_checks.h).
#include "doctor/remote_checks.h"

#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/json.h"
#include "core/text.h"
#include "identity/hop_signature.h"
#include "identity/slot_identity_check.h"

namespace tovan::doctor {

namespace {

// The events the relay turns into wakeup events, as Forgejo's hook flags.
const std::vector<std::string> kRelayEvents = {"issue_comment", "pull_request_comment", "pull_request",
                                               "action_run_success", "action_run_failure"};
// The page size asked for, and also the end test: checkWebhook stops at the first page that holds
// fewer hooks than this.
constexpr int kHooksPage = 50;

// Decides from the error text alone, and the match is case-sensitive. An https failure whose
// message has neither word is reported by checkForgejoReachable as plain "no answer".
bool isTLSFailure(const std::string& message) {
  return message.find("SSL") != std::string::npos || message.find("certificate") != std::string::npos;
}

std::string withoutTrailingSlashes(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

// A value that is not an object, a missing key and a field of another type all give "". Callers
// therefore read "" as "not there" and never have to handle a JSON type error.
std::string stringField(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

// Serves both a missing webhook and a wrong one, where checkWebhook puts "edit it: " in front. The
// events it lists in words must stay in step with kRelayEvents, or following the recipe would
// still leave the check failing.
std::string webhookRecipe(const std::string& hookURL) {
  return fmt::format(
      "in the repository's Settings \u2192 Webhooks, add a Forgejo webhook: target URL {}, POST, content type "
      "application/json, the relay's webhook secret, custom events: Issue events \u2192 Comments, Pull request "
      "events \u2192 Comments and Modification, Action run \u2192 Success and Failure",
      hookURL);
}

}  // namespace

// The result tells the caller whether asking further is worthwhile: false only when no HTTP
// response came back. A path is appended directly to baseURL, so it should come without a trailing
// slash.
bool checkForgejoReachable(Report& report, const HttpClient& client, const std::string& baseURL) {
  HttpRequest request;
  request.url = baseURL + "/api/v1/version";
  auto response = client.send(request);
  // rfind with start position 0 can match only at the beginning, so this is a prefix test.
  const bool https = baseURL.rfind("https://", 0) == 0;
  if (!response) {
    const std::string why = response.error().message();
    // A certificate error means something did answer at that address, so reachability passes and
    // only the TLS line fails. The function still returns false, because no later request would
    // get through either.
    if (https && isTLSFailure(why)) {
      report.pass("Forgejo", "answers at " + baseURL);
      report.fail("Forgejo TLS", "the certificate of " + baseURL + " is not trusted: " + why,
                  "install the CA that signed it in the system store, or name its file with SSL_CERT_FILE");
    } else {
      report.fail("Forgejo", "no answer at " + baseURL + ": " + why,
                  "check --forgejo-url (TOVAN_FORGEJO_URL) and that this host can reach the server");
    }
    return false;
  }
  // The status is deliberately not looked at: even an HTTP 500 shows that a server answers, and
  // over https that the handshake succeeded.
  report.pass("Forgejo", "answers at " + baseURL);
  if (https) {
    report.pass("Forgejo TLS", "the certificate is trusted");
  } else {
    report.notChecked("Forgejo TLS", "plain http: tokens travel unencrypted");
  }
  return true;
}

// Asks Forgejo who the token belongs to. The returned login lets the caller go on to ask about
// that account's permission; each path that returns nullopt has already added its own line to the
// report.
std::optional<std::string> checkForgejoToken(Report& report, const HttpClient& client, const std::string& baseURL,
                                             const std::string& owner, const std::string& token) {
  const std::string subject = "Forgejo token of " + owner;
  HttpRequest request;
  request.url = baseURL + "/api/v1/user";
  request.headers = {{"Authorization", "token " + token}};
  auto response = client.send(request);
  if (!response) {
    // Without an answer nothing is known about the token, so this is not counted as a failure of
    // the token.
    report.notChecked(subject, "Forgejo could not be asked: " + response.error().message());
    return std::nullopt;
  }
  // Only these two statuses blame the token. Other unexpected answers fall through to the missing
  // login below, which points at the URL instead.
  if (response->status == 401 || response->status == 403) {
    report.fail(subject, fmt::format("Forgejo refuses it (HTTP {})", response->status),
                "make a new token for that account (tovan forgejo provision, or the account's Settings "
                "\u2192 Applications) and put it where the service reads it");
    return std::nullopt;
  }
  std::string login;
  // The login is filled only from a 200 whose body parses and has a string "login". A web page
  // served with 200 by some other server leaves it empty and ends in the failure below.
  if (auto doc = parseJson(response->body); response->status == 200 && doc) login = stringField(*doc, "login");
  if (login.empty()) {
    report.fail(subject, fmt::format("Forgejo answered HTTP {} without a login", response->status),
                "check that --forgejo-url names the Forgejo server itself");
    return std::nullopt;
  }
  report.pass(subject, "valid, login " + login);
  return login;
}

// Asks for the login's permission with that login's own token, so one request tests both that the
// account may ask and what it holds.
void checkDispatcherPermission(Report& report, const HttpClient& client, const std::string& baseURL,
                               const std::string& repo, const std::string& login, const std::string& token) {
  const std::string subject = "permission of " + login + " on " + repo;
  HttpRequest request;
  request.url = fmt::format("{}/api/v1/repos/{}/collaborators/{}/permission", baseURL, repo, login);
  request.headers = {{"Authorization", "token " + token}};
  auto response = client.send(request);
  if (!response) {
    report.notChecked(subject, "Forgejo could not be asked: " + response.error().message());
    return;
  }
  std::string permission;
  // Stays empty unless a 200 carries a string "permission"; the test for an empty value below
  // relies on that.
  if (auto doc = parseJson(response->body); response->status == 200 && doc) {
    permission = stringField(*doc, "permission");
  }
  const std::string fix = fmt::format(
      "make {} an administrator of {} (the repository's Settings \u2192 Collaborators): the dispatcher asks "
      "Forgejo for commenters' permission and reads the webhooks, which only administrators may",
      login, repo);
  // Tested before the general status check so that a repository the account cannot see gets its
  // own wording rather than a raw response body.
  if (response->status == 404) {
    report.fail(subject, repo + " is not visible to " + login + " (HTTP 404)", fix);
    return;
  }
  // Also catches a 200 without a permission in it, so the comparison below always has a real value
  // to report.
  if (response->status != 200 || permission.empty()) {
    report.fail(subject, fmt::format("Forgejo answered HTTP {}: {}", response->status, trimSpace(response->body)),
                fix);
    return;
  }
  // Anything less is a failure with the permission itself as the finding: an account with "write"
  // is reported as "write", followed by the fix.
  if (permission != "admin" && permission != "owner") {
    report.fail(subject, permission, fix);
    return;
  }
  report.pass(subject, permission);
}

// Works in three steps: fetch every page of webhooks, choose the one most likely meant for the
// relay, then list all that is wrong with it. If the list cannot be read in full the result is
// "not checked", since a hook missing from a partial list proves nothing.
void checkWebhook(Report& report, const HttpClient& client, const std::string& baseURL, const std::string& repo,
                  const std::string& token, const std::string& relayURL) {
  const std::string subject = "webhook of " + repo;
  const std::string wanted = withoutTrailingSlashes(relayURL) + "/hooks/forgejo";
  std::vector<Json> hooks;
  // Pages count from 1. With 120 hooks the pages hold 50, 50 and 20, and the third ends the loop;
  // with exactly 50, a second, empty page is fetched before it ends.
  for (int page = 1;; ++page) {
    HttpRequest request;
    request.url = fmt::format("{}/api/v1/repos/{}/hooks?page={}&limit={}", baseURL, repo, page, kHooksPage);
    request.headers = {{"Authorization", "token " + token}};
    auto response = client.send(request);
    // A failure on a later page also drops the hooks gathered so far, so no verdict is given on
    // half a list.
    if (!response) {
      report.notChecked(subject, "Forgejo could not be asked: " + response.error().message());
      return;
    }
    // A refusal speaks about the token's rights and not about the webhook, so the webhook is
    // neither passed nor failed.
    if (response->status == 403 || response->status == 404 || response->status == 401) {
      report.notChecked(subject, fmt::format("the dispatcher's token may not list the webhooks (HTTP {}); "
                                             "only repository administrators may",
                                             response->status));
      return;
    }
    auto doc = parseJson(response->body);
    if (response->status != 200 || !doc || !doc->is_array()) {
      report.notChecked(subject, fmt::format("Forgejo answered HTTP {} without a list of webhooks", response->status));
      return;
    }
    // Moving the elements out leaves the array's length as it was, so doc->size() in the next line
    // still counts the hooks of this page.
    for (auto& hook : *doc) hooks.push_back(std::move(hook));
    if (doc->size() < static_cast<size_t>(kHooksPage)) break;
  }

  // The hook that names the relay's URL, else one that posts to some
  // /hooks/forgejo (the relay under another name, perhaps).
  const Json* chosen = nullptr;
  // chosen points into hooks, so the vector must not grow or be reordered from here on.
  for (const auto& hook : hooks) {
    const std::string url = withoutTrailingSlashes(stringField(hook.value("config", Json::object()), "url"));
    // An exact match wins wherever it stands in the list: it replaces a lookalike chosen earlier
    // and ends the search.
    if (url == wanted) {
      chosen = &hook;
      break;
    }
    // 14 is the length of "/hooks/forgejo". The size test comes first because size() - 14 would
    // wrap around for a shorter URL. Only the first lookalike is kept.
    if (chosen == nullptr && url.size() >= 14 && url.compare(url.size() - 14, 14, "/hooks/forgejo") == 0) {
      chosen = &hook;
    }
  }
  if (chosen == nullptr) {
    report.fail(subject, fmt::format("none of its {} webhooks posts to {}", hooks.size(), wanted),
                webhookRecipe(wanted));
    return;
  }
  const Json config = chosen->value("config", Json::object());
  const std::string url = withoutTrailingSlashes(stringField(config, "url"));
  // Faults are collected rather than reported one at a time, so a single run shows everything to
  // correct in the hook.
  std::vector<std::string> wrong;
  // Only an explicit false counts; a hook without the field, or with a value that is not a
  // boolean, is taken as active.
  if (chosen->contains("active") && chosen->at("active").is_boolean() && !chosen->at("active").get<bool>()) {
    wrong.push_back("it is not active");
  }
  // Unlike "active", a missing type is a fault and is reported as "unknown".
  if (const std::string type = stringField(*chosen, "type"); type != "forgejo" && type != "gitea") {
    wrong.push_back(fmt::format("its type is {} (the relay reads Forgejo's deliveries)", type.empty() ? "unknown" : type));
  }
  if (const std::string content = stringField(config, "content_type"); content != "json") {
    wrong.push_back(fmt::format("it posts {} instead of JSON", content.empty() ? "an unknown content type" : content));
  }
  // An absent method is accepted; a present one must be "post" or "POST" exactly.
  if (const std::string method = stringField(config, "http_method"); !method.empty() && method != "post" &&
                                                                      method != "POST") {
    wrong.push_back("its HTTP method is " + method);
  }
  // Stays empty when the hook has no event array, so every needed event is then reported as
  // missing. Entries that are not strings are skipped.
  std::set<std::string> events;
  if (auto it = chosen->find("events"); it != chosen->end() && it->is_array()) {
    for (const auto& e : *it) {
      if (e.is_string()) events.insert(e.get<std::string>());
    }
  }
  std::vector<std::string> missing;
  // Only the needed events are looked up, so extra ones do no harm. A hook with just issue_comment
  // and pull_request is said to lack pull_request_comment, action_run_success and
  // action_run_failure, in the order of kRelayEvents.
  for (const auto& e : kRelayEvents) {
    if (!events.count(e)) missing.push_back(e);
  }
  if (!missing.empty()) wrong.push_back(fmt::format("it lacks the events {}", fmt::join(missing, ", ")));
  if (!wrong.empty()) {
    report.fail(subject, fmt::format("the webhook to {}: {}", url, fmt::join(wrong, "; ")),
                "edit it: " + webhookRecipe(wanted));
    return;
  }
  std::string finding = "posts JSON to " + url + " with the events the relay needs";
  // A lookalike hook with correct settings still passes, because the relay may be reachable under
  // two names; the finding shows both URLs so that a person can decide.
  if (url != wanted) finding += " (--relay says " + wanted + ": make sure both name the same relay)";
  report.pass(subject, finding);
  // Added only once the hook itself has passed, since a test delivery says little about the secret
  // while the hook is set up wrongly.
  report.notChecked("webhook secret",
                    "Forgejo never shows a webhook's secret: press Test delivery on the webhook's page; an answer "
                    "200 means it matches the relay's, 401 that it differs");
}

// Two stages with a report line each: first that a relay answers at all, then whether it shares
// the fleet secret. The second is skipped when the first fails, as its answer would mean nothing.
// An empty fleetSecret stands for a host that has none.
void checkRelay(Report& report, const HttpClient& client, const std::string& subject, const std::string& relayURL,
                const std::string& fleetSecret) {
  HttpRequest health;
  health.url = relayURL + "/healthz";
  auto answer = client.send(health);
  if (!answer) {
    report.fail(subject, "no answer at " + relayURL + ": " + answer.error().message(),
                "start the relay (systemctl start tovan-relay), or correct --relay (TOVAN_RELAY_URL)");
    return;
  }
  if (answer->status != 200) {
    report.fail(subject, fmt::format("{} answers HTTP {} to /healthz: not a tovan relay", relayURL, answer->status),
                "correct --relay (TOVAN_RELAY_URL)");
    return;
  }
  report.pass(subject, "answers at " + relayURL);

  const std::string secretSubject = "fleet secret at the relay";
  HttpRequest check;
  check.url = relayURL + "/fleet-check";
  // The URL is set before signing, so signHop is handed the request as it will be sent.
  signHop(check, fleetSecret);
  auto response = client.send(check);
  if (!response) {
    report.notChecked(secretSubject, "the relay could not be asked: " + response.error().message());
    return;
  }
  if (response->status == 404) {
    report.notChecked(secretSubject, "the relay has no /fleet-check (an older tovan)");
    return;
  }
  // Stays empty unless a 200 carries a string "fleet_secret". Refusals are told apart by their
  // status in the chain below.
  std::string state;
  if (auto doc = parseJson(response->body); response->status == 200 && doc) state = stringField(*doc, "fleet_secret");
  const std::string sameSecret = "give the relay, the dispatcher and every listener the same TOVAN_FLEET_SECRET";
  // The order of these branches matters: each plain case comes after the narrower one it would
  // otherwise swallow. "none" is first tried with an empty secret here, and 401 with an empty
  // secret and with a stale signature before it is read as differing secrets.
  if (state == "match") {
    report.pass(secretSubject, "the relay accepts this host's signature (the same secret on both sides)");
  } else if (state == "none" && fleetSecret.empty()) {
    report.pass(secretSubject, "neither side has one (the relay accepts unsigned registrations)");
  } else if (state == "none") {
    report.fail(secretSubject, "the relay has none, this host has one (the relay accepts anyone's registrations)",
                sameSecret);
  } else if (response->status == 401 && fleetSecret.empty()) {
    // This host sent no secret of its own, so a 401 can only mean that the relay wants one;
    // comparing clocks or secrets would mislead.
    report.fail(secretSubject, "the relay has one and this host none: its registration will be refused", sameSecret);
  } else if (response->status == 401 && response->body.find("older") != std::string::npos) {
    // Staleness is recognised by the word "older" in the relay's reply. If that wording changes, a
    // clock problem would be reported as differing secrets.
    report.fail(secretSubject, "the relay finds this host's signature stale: the clocks differ by more than five minutes",
                "synchronise both hosts' clocks (NTP)");
  } else if (response->status == 401) {
    report.fail(secretSubject, "the relay refuses this host's signature: the fleet secrets differ", sameSecret);
  } else {
    // Takes what is left, such as a 500 or a 200 with an unknown state, and shows the raw answer
    // instead of guessing.
    report.notChecked(secretSubject, fmt::format("the relay answered HTTP {}: {}", response->status,
                                                 trimSpace(response->body)));
  }
}

// checkSlotIdentity does the asking; this turns each outcome into one report line with a fitting
// fix. whenSilent affects only the unreachable case: a listener that answers wrongly fails either
// way.
void checkListener(Report& report, const HttpClient& client, const std::string& subject, const std::string& url,
                   const std::string& name, const std::string& fleetSecret, WhenSilent whenSilent) {
  const SlotIdentity id = checkSlotIdentity(client, url, name, fleetSecret);
  const std::string sameSecret = "give the relay, the dispatcher and every listener the same TOVAN_FLEET_SECRET";
  switch (id.outcome) {
    case SlotIdentityOutcome::Proven:
      // The fleet secret is mentioned only when this host has one, since otherwise there was
      // nothing to prove.
      report.pass(subject, "answers as " + name + (fleetSecret.empty() ? "" : ", proving the fleet secret"));
      return;
    case SlotIdentityOutcome::Unreachable:
      // Lets a caller for whom a stopped listener is normal avoid a failure; id.detail is shown
      // only when silence counts as one.
      if (whenSilent == WhenSilent::NotChecked) {
        report.notChecked(subject, "nothing answers at " + url + " (the listener is not running)");
      } else {
        report.fail(subject, "no answer at " + url + ": " + id.detail,
                    "start its listener (systemctl start tovan-wakeup@N), or correct the URL's port in --slot");
      }
      return;
    case SlotIdentityOutcome::BadStatus:
      // By the rule in the fix, slot 1 listens on 19999 and slot 3 on 20001, so a wrong port may
      // well reach some other service.
      report.fail(subject, fmt::format("{} answers HTTP {} to /healthz: not a wakeup listener", url, id.status),
                  "correct the URL's port in --slot (slot N listens on 19998 + N)");
      return;
    case SlotIdentityOutcome::Misnamed:
      // A listener without a name needs to be started differently, while one with another name may
      // be right and the flag wrong, so the two get different advice.
      if (id.reportedName.empty()) {
        report.fail(subject, "the listener at " + url + " gives no slot name",
                    "start it in its tovan-slot-N worktree or with --slot " + name);
      } else {
        // If tovan-slot-2 was expected and tovan-slot-3 answers, the fix offers --slot
        // tovan-slot-3= with this URL, or pointing --slot tovan-slot-2= at the listener of
        // tovan-slot-2.
        report.fail(subject, "listener at " + url + " calls itself " + id.reportedName,
                    fmt::format("name the slot as the listener does (--slot {}={}), or point --slot {}= at {}'s "
                                "listener",
                                id.reportedName, url, name, name));
      }
      return;
    case SlotIdentityOutcome::NoProof:
      report.fail(subject, "the listener at " + url + " does not prove the fleet secret: it has none", sameSecret);
      return;
    case SlotIdentityOutcome::WrongSecret:
      report.fail(subject, "the listener at " + url + " proves another fleet secret", sameSecret);
      return;
  }
}

// Reachability and token are judged by the same request, so here a missing answer is a failure,
// where checkForgejoToken calls it not checked.
void checkMatrixToken(Report& report, const HttpClient& client, const std::string& homeserver,
                      const std::string& subject, const std::string& token) {
  HttpRequest request;
  request.url = withoutTrailingSlashes(homeserver) + "/_matrix/client/v3/account/whoami";
  request.headers = {{"Authorization", "Bearer " + token}};
  auto response = client.send(request);
  if (!response) {
    report.fail(subject, "no answer from " + homeserver + ": " + response.error().message(),
                "check --matrix-homeserver (TOVAN_MATRIX_HOMESERVER) and that this host can reach it");
    return;
  }
  std::string userID;
  if (auto doc = parseJson(response->body); response->status == 200 && doc) userID = stringField(*doc, "user_id");
  // Covers every status but 200 as well as a 200 without a user ID; the HTTP status in the finding
  // tells them apart.
  if (userID.empty()) {
    report.fail(subject, fmt::format("the homeserver refuses it (HTTP {})", response->status),
                "make a new token (tovan matrix provision --save) and set it where the service reads it");
    return;
  }
  report.pass(subject, "valid, user " + userID);
}

// Only status 200 passes; another status is a failure even though something answered. The caller
// supplies the fix, used for both kinds of failure, because only it knows which service this is.
void checkAnswers(Report& report, const HttpClient& client, const std::string& subject, const std::string& url,
                  const std::string& fix) {
  HttpRequest request;
  request.url = url + "/healthz";
  auto response = client.send(request);
  if (!response) {
    report.fail(subject, "no answer at " + url + ": " + response.error().message(), fix);
    return;
  }
  if (response->status != 200) {
    report.fail(subject, fmt::format("{} answers HTTP {} to /healthz", url, response->status), fix);
    return;
  }
  report.pass(subject, "answers at " + url);
}

}  // namespace tovan::doctor
