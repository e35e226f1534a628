// `tovan doctor dispatcher`: what `dispatcher run` with these flags needs.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/http_url.h"
#include "core/settings.h"
#include "dispatcher/run_tokens.h"
#include "dispatcher/slot_flags.h"
#include "doctor/doctors.h"
#include "doctor/local_checks.h"
#include "doctor/remote_checks.h"
#include "identity/repository_name.h"
#include "identity/service_repository.h"
#include "identity/tokens.h"

namespace tovan::doctor {

namespace {

std::string stripScheme(std::string url) {
  for (std::string_view prefix : {"https://", "http://"}) {
    if (url.compare(0, prefix.size(), prefix) == 0) url.erase(0, prefix.size());
  }
  return url;
}

// The dispatcher's own token, found as `dispatcher run` finds it.
std::optional<std::string> dispatcherToken(Report& report, const dispatcher::RunOptions& o) {
  const std::string subject = "Forgejo token file of the dispatcher";
  if (!o.forgejoTokenFile.empty()) {
    // Giving both is a failure, not a matter of precedence: no token is returned, and the checks
    // that need one are reported as not made.
    if (!o.forgejoToken.empty()) {
      report.fail(subject, "both --forgejo-token and --forgejo-token-file are given",
                  "keep --forgejo-token-file only");
      return std::nullopt;
    }
    return checkSecretFile(report, subject, o.forgejoTokenFile);
  }
  // The file line is marked as not checked, yet the token is returned, so the Forgejo checks
  // further down still test it.
  if (!o.forgejoToken.empty()) {
    report.notChecked(subject, "none: the token is on the command line, where every local account can read it "
                               "(ps); --forgejo-token-file keeps it off");
    return o.forgejoToken;
  }
  // Reached only when neither flag is given. The lookup is keyed by the server without its scheme.
  auto resolved = resolveToken(stripScheme(o.forgejoURL));
  if (!resolved) {
    report.fail("Forgejo token of the dispatcher", "none: " + resolved.error().message(),
                "give --forgejo-token-file with a file holding the token (mode 0600)");
    return std::nullopt;
  }
  // The source named in the message is worked out from whether FORGEJO_TOKEN is set, not reported
  // by resolveToken. A change in where resolveToken looks first has to be followed here.
  report.notChecked(subject, getEnv("FORGEJO_TOKEN").empty() ? "none: the token comes from tea's configuration"
                                                             : "none: the token comes from FORGEJO_TOKEN");
  return *resolved;
}

}  // namespace

// Keeps going after a failure so that one run shows as much as possible. A later group is replaced
// by a "not checked" line when what it depends on is missing: Forgejo that answers, a usable
// token, a usable fleet secret.
Report checkDispatcher(const dispatcher::RunOptions& given, const HttpClient& client) {
  Report report;
  dispatcher::RunOptions o = given;
  checkForgejoSettings(report);

  // The command line, as `dispatcher run` reads it.
  std::vector<std::string> problems;
  // Problems of the command line are gathered and reported as one "flags" line. A port of 0
  // together with no --slot gives a single failure with both texts joined by "; ".
  if (o.port < 1 || o.port > 65535) problems.push_back(fmt::format("--port {} is not between 1 and 65535", o.port));
  // The repository as `dispatcher run` settles it: --repo, TOVAN_REPO, the origin, the default.
  if (auto repo = serviceRepository(given.repo)) {
    o.repo = repo->repo;
  } else {
    // o.repo then keeps the value it was given, which may be empty or malformed; checkRepository
    // guards its use further down.
    problems.push_back(repo.error().message());
  }
  if (!o.url.empty()) {
    if (auto why = checkHttpURL(o.url)) problems.push_back("--url: the URL " + why.message());
  }
  // An unparsable list and an empty one are both problems, but only the first makes slots false in
  // the tests below. An empty list passes them, and its loops simply do nothing.
  auto slots = dispatcher::parseSlotFlags(o.slots);
  if (!slots) {
    problems.push_back(slots.error().message());
  } else if (slots->empty()) {
    problems.push_back("at least one --slot is required");
  }
  if (problems.empty()) {
    report.pass("flags", fmt::format("repository {}, slots: {}", o.repo, slots->size()));
  } else {
    report.fail("flags", fmt::format("{}", fmt::join(problems, "; ")), "correct the unit's command line (or its environment file)");
  }

  // Must come before the Forgejo section, which uses the token for the login, the permission and
  // the webhook.
  auto token = dispatcherToken(report, o);
  if (slots && !o.slotTokenFile.empty()) {
    // The file is looked at twice: first as a secret file (mode, owner, not empty), then as a list
    // of slot tokens. A file that fails the first look already has its line, so it is not parsed.
    if (checkSecretFile(report, "slot token file", o.slotTokenFile)) {
      auto values = dispatcher::readSlotTokenFile(o.slotTokenFile);
      std::vector<std::string> all = values ? *values : std::vector<std::string>{};
      // Tokens from the file and from the command line are applied as one list, the file's first.
      // If the file could not be parsed the list lacks them, which is why that case is tested
      // before the list is applied.
      all.insert(all.end(), o.slotTokens.begin(), o.slotTokens.end());
      if (!values) {
        report.fail("slot tokens", values.error().message(), "one name=token a line");
      } else if (auto err = dispatcher::applySlotTokens(*slots, all)) {
        report.fail("slot tokens", err.message(), "name only slots that --slot gives");
      } else {
        report.pass("slot tokens", fmt::format("{} read", values->size()));
      }
    }
  } else if (slots) {
    // Without a token file only a failure gets a line. A success still matters, because it fills
    // in the slot tokens that are tried against Forgejo below.
    if (auto err = dispatcher::applySlotTokens(*slots, o.slotTokens)) {
      report.fail("slot tokens", err.message(), "name only slots that --slot gives");
    }
  }
  // Two kinds of "no secret" follow from this: an empty string means none is configured and still
  // lets the relay and slots be asked, while nullopt means it is unusable and skips them.
  auto fleetSecret = checkFleetSecret(report);
  checkStateFile(report, "state file", o.stateFile);

  // Forgejo.
  const std::string forgejo = o.forgejoURL;
  // One unreachable server would otherwise fail every check behind it, so a single "not checked"
  // line stands for them all.
  if (checkForgejoReachable(report, client, forgejo)) {
    std::optional<std::string> login;
    if (token) login = checkForgejoToken(report, client, forgejo, "the dispatcher", *token);
    if (slots) {
      for (const auto& slot : *slots) {
        if (!slot.token.empty()) checkForgejoToken(report, client, forgejo, "slot " + slot.name, slot.token);
      }
    }
    // A login exists only if there was a token, so dereferencing the token in this branch is
    // sound. The repository name is checked again because settling it may have failed above.
    if (login && checkRepository(o.repo).ok()) {
      checkDispatcherPermission(report, client, forgejo, o.repo, *login, *token);
      checkWebhook(report, client, forgejo, o.repo, *token, o.relay);
    } else {
      report.notChecked("permission and webhook of " + o.repo, "the dispatcher's token is not usable");
    }
  } else {
    report.notChecked("Forgejo tokens, permission and webhook", "Forgejo could not be asked");
  }

  // The relay and the slots, with the fleet secret the service would use.
  if (fleetSecret) {
    checkRelay(report, client, "relay", o.relay, *fleetSecret);
    if (slots) {
      for (const auto& slot : *slots) {
        // The slot's own name goes along with its URL, so the listener can be held against the
        // slot it is meant to be. A listener that gives no answer counts as a failure here.
        checkListener(report, client, "slot " + slot.name, slot.url, slot.name, *fleetSecret, WhenSilent::Fails);
      }
    }
  } else {
    report.notChecked("relay and slots", "the fleet secret is not usable");
  }

  const std::string bot = dispatcher::matrixBotTokenOf(o);
  if (!bot.empty()) checkMatrixToken(report, client, o.matrixHomeserver, "Matrix bot token", bot);
  // The bot and sync tokens are checked independently. The "Matrix is off" line appears only when
  // both are empty; with just a bot token there is its own check and nothing about sync.
  if (std::string sync = dispatcher::matrixSyncTokenOf(o).token; !sync.empty()) {
    checkMatrixToken(report, client, o.matrixHomeserver, "Matrix sync token", sync);
  } else if (bot.empty()) {
    report.notChecked("Matrix", "no sync token (--matrix-sync-token, MATRIX_SYNC_TOKEN or the tovan-dispatcher "
                                "entry of credentials.json): Matrix is off");
  }
  return report;
}

}  // namespace tovan::doctor
