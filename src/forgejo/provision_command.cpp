// `tovan forgejo provision`: one Forgejo bot account per slot, each with a
// fresh password nobody learns, a new API token minted as the bot itself and
// optional write access to repositories; the tokens are printed and, with
// --save, kept in the credentials file for the slots' own commands.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/json.h"
#include "core/host_name.h"
#include "core/quote.h"
#include "core/settings.h"
#include "forgejo/admin_client.h"
#include "forgejo/commands.h"
#include "forgejo/console.h"
#include "forgejo/random_password.h"
#include "forgejo/text.h"
#include "identity/credentials.h"
#include "identity/repository_name.h"
#include "identity/slot_username.h"
#include "identity/tokens.h"

namespace tovan::forgejo {

namespace {

// Filled by the flag parser through the member pointers given in registerProvision, then only read
// by runProvision and its helpers. An empty adminToken means "look one up for the host"; an empty
// operatorName is passed on as it is and leaves the naming rule to slotUsername.
struct ProvisionOptions {
  std::string host;
  std::string adminToken;
  std::vector<std::string> slots;
  std::string agent;
  std::string operatorName;
  std::vector<std::string> repos;
  std::string emailDomain;
  std::string format;
  bool save = false;
};

// What one slot yields, in the form formatResults prints. `created` comes from the existence check
// made before any change, so false means the account was there already and got a new password and
// token.
struct ProvisionResult {
  std::string slot;
  std::string username;
  std::string token;
  bool created = false;
};

// A --repo value split in two, because addCollaborator takes owner and name separately.
struct RepoRef {
  std::string owner;
  std::string name;
};

constexpr const char* kProvisionLongHelp =
    R"(Declaratively provision per-slot Forgejo accounts and API tokens.

For each --slot, creates a Forgejo user (if it does not already exist),
generates a new API token, and optionally grants write access to
repositories.

With --operator, usernames follow the pattern <agent>-<operator>-<N>:
  tovan-slot-1 -> claude-kiv-1   (agent claude, operator kiv)
  tovan-slot-5 -> qwen-kiv-5     (agent qwen, operator kiv)
Without --operator, usernames fall back to <slot>-bot (legacy).

Existing users are not created again; only a new token is generated (and
their password is replaced by a new random one that nobody learns).
--repo grants write collaborator access (repeatable).
--save writes the tokens to ~/.config/tovan/credentials.json, where tovan's
subcommands discover them automatically.

Examples:
  tovan forgejo provision --operator kiv \
    --slot tovan-slot-1 --slot tovan-slot-2 --slot tovan-slot-3 --slot tovan-slot-4 \
    --repo ozrick/tovan --save

  # Shell-evaluable output
  tovan forgejo provision --operator kiv --slot tovan-slot-1 --format shell)";

// Turns the --repo values into owner and name, in the order given. One bad value fails the whole
// list; no values give an empty list, and provisionSlot then grants nothing.
Result<std::vector<RepoRef>> parseRepos(const std::vector<std::string>& values) {
  std::vector<RepoRef> repos;
  for (const auto& value : values) {
    if (auto err = checkRepository(value)) return err;
    // "ozrick/tovan" has its slash at 6, giving "ozrick" and, from 7 on, "tovan". The split relies
    // on checkRepository having refused a value without a slash: `slash + 1` would then wrap to 0
    // and both parts would hold the whole value.
    auto slash = value.find('/');
    repos.push_back({value.substr(0, slash), value.substr(slash + 1)});
  }
  return repos;
}

// Makes sure the slot's bot exists, replaces its password and mints a token.
Result<ProvisionResult> provisionSlot(const ProvisionOptions& opts, const ForgejoAdminClient& client,
                                      const std::vector<RepoRef>& repos, const std::string& slot) {
  const std::string login = slotUsername(opts.agent, opts.operatorName, slot);
  auto exists = client.userExists(login);
  // Two different negatives: `!exists` is a failed lookup and ends the slot, `!*exists` is a
  // successful lookup that found no account.
  if (!exists) return Error::wrap(fmt::format("checking user {}", quote(login)), exists.error());
  if (!*exists) {
    if (auto err = client.createUser(login, login + "@" + opts.emailDomain)) {
      return Error::wrap(fmt::format("creating user {}", quote(login)), err);
    }
  }
  // New and existing accounts take the same path from here. The old password of an existing bot is
  // unknown, and generateToken needs one, so each run has to set a new one.
  auto password = randomPassword();
  if (!password) return Error::wrap(fmt::format("setting password for {}", quote(login)), password.error());
  if (auto err = client.setPassword(login, *password)) {
    return Error::wrap(fmt::format("setting password for {}", quote(login)), err);
  }
  // Must follow setPassword: the token is requested with the password just set, not with the
  // admin's token alone. The password lives only in this function and is gone when it returns.
  auto token = client.generateToken(login, *password);
  if (!token) return Error::wrap(fmt::format("generating token for {}", quote(login)), token.error());
  // Runs for existing accounts too, so a second run with another --repo adds that access.
  // Repositories left out of the list are not touched; nothing is revoked here.
  for (const auto& repo : repos) {
    if (auto err = client.addCollaborator(repo.owner, repo.name, login)) {
      return Error::wrap(fmt::format("granting {} access to {}/{}", quote(login), repo.owner, repo.name), err);
    }
  }
  return ProvisionResult{slot, login, *token, !*exists};
}

// Renders all results at once, in slot order. "json" and "shell" are matched exactly; every other
// value gives the table.
std::string formatResults(const std::vector<ProvisionResult>& results, const std::string& format) {
  if (format == "json") {
    OrderedJson list = OrderedJson::array();
    for (const auto& r : results) {
      // The capitalised keys are part of the output that scripts read, so renaming one changes the
      // interface. OrderedJson keeps them in the order written here.
      list.push_back(OrderedJson{{"Slot", r.slot}, {"Username", r.username}, {"Token", r.token}, {"Created", r.created}});
    }
    return toJson(list, JsonStyle::Document);
  }
  std::string out;
  if (format == "shell") {
    // One flag per line, for example `--slot-token tovan-slot-1=<token>`.
    for (const auto& r : results) out += fmt::format("--slot-token {}={}\n", r.slot, r.token);
    return out;
  }
  // Columns of 20, 30 and 8 characters with a space after each, so the token starts after 61
  // characters. It stands last and unpadded because nothing has to line up behind it.
  auto line = [](const std::string& a, const std::string& b, const std::string& c, const std::string& d) {
    return padRight(a, 20) + " " + padRight(b, 30) + " " + padRight(c, 8) + " " + d + "\n";
  };
  out = line("SLOT", "USERNAME", "CREATED", "TOKEN") + std::string(90, '-') + "\n";
  for (const auto& r : results) out += line(r.slot, r.username, r.created ? "yes" : "no", r.token);
  return out;
}

// Checks all input before the first account is touched, then provisions slot by slot and prints at
// the end. The order matters: the steps in provisionSlot change the server and are not undone when
// a later one fails.
Error runProvision(const ProvisionOptions& opts) {
  if (opts.slots.empty()) return Error::usage("at least one --slot is required");
  if (auto err = checkHostFlag(opts.host)) return err;
  std::string adminToken = opts.adminToken;
  // A token given by flag wins; the lookup for this host runs only without one, so a missing
  // configuration is no error when --admin-token is set.
  if (adminToken.empty()) {
    auto token = resolveToken(opts.host);
    if (!token) {
      // wrapAs takes a complete message of its own, here with the ways to supply a token, while
      // the lookup's error stays attached as the cause.
      return Error::wrapAs(fmt::format("no Forgejo token: {} (set --admin-token or FORGEJO_TOKEN, or configure tea)",
                                       token.error().message()),
                           token.error());
    }
    adminToken = *token;
  }
  ForgejoAdminClient client(opts.host, adminToken);
  // Parsed once for all slots and before the loop, so a misspelt --repo fails while no account or
  // password has been changed yet.
  auto repos = parseRepos(opts.repos);
  if (!repos) return repos.error();

  std::vector<ProvisionResult> results;
  // The first failing slot ends the run. The same command can be given again, since provisionSlot
  // accepts accounts that already exist.
  for (const auto& slot : opts.slots) {
    auto result = provisionSlot(opts, client, *repos, slot);
    if (!result) return result.error();
    results.push_back(*result);
    // Saved inside the loop, directly after minting, so the tokens of finished slots are already
    // stored if a later slot fails.
    if (opts.save) {
      // A failed save is only a warning: the token is valid and still appears in the output below,
      // whereas stopping here would leave the remaining slots undone.
      if (auto err = saveSlotCredentials(slot, result->token, result->username, "", "")) {
        // Empties the stdout buffer first, so that the warning does not overtake earlier output
        // when both streams go to the same place.
        std::fflush(stdout);
        std::fputs(fmt::format("warning: could not save credentials for {}: {}\n", slot, err.message()).c_str(),
                   stderr);
      }
    }
  }
  // Printed in one go, which keeps the JSON form a single array however many slots there are.
  printOut(formatResults(results, opts.format));
  return {};
}

}  // namespace

void registerProvision(cli::Command& forgejoGroup) {
  // Shared ownership, because the options must outlive this function: flag parsing writes to them
  // and the run callback reads them later.
  auto opts = std::make_shared<ProvisionOptions>();
  auto& provision = forgejoGroup.add({.use = "provision",
                                      .shortHelp = "Declaratively provision per-slot Forgejo accounts and API tokens",
                                      .longHelp = kProvisionLongHelp});
  auto& flags = provision.flags();
  // The default is read from the settings when the command is registered, not when it runs.
  flags.stringVar(opts, &ProvisionOptions::host, "host", settings().forgejoHost, "Forgejo hostname");
  flags.stringVar(opts, &ProvisionOptions::adminToken, "admin-token", "",
                  "Forgejo admin token (or set FORGEJO_TOKEN / tea config)");
  flags.stringArrayVar(opts, &ProvisionOptions::slots, "slot", "Slot name to provision (repeatable, e.g. tovan-slot-1)");
  flags.stringVar(opts, &ProvisionOptions::agent, "agent", "claude",
                  "Agent model prefix for username derivation (e.g. claude \u2192 claude-kiv-N, qwen \u2192 qwen-kiv-N)");
  flags.stringVar(opts, &ProvisionOptions::operatorName, "operator", "",
                  "Operator prefix for username derivation (e.g. kiv \u2192 <agent>-kiv-N)");
  // Not defaulted to TOVAN_REPO: write access is granted only where it is named.
  flags.stringArrayVar(opts, &ProvisionOptions::repos, "repo",
                       "Grant write access to this repo (repeatable, format: owner/repo; none by default, "
                       "not $TOVAN_REPO)");
  flags.stringVar(opts, &ProvisionOptions::emailDomain, "email-domain", settings().emailDomain,
                  "Domain for bot account email addresses");
  flags.stringVar(opts, &ProvisionOptions::format, "format", "table", "Output format: table, shell, json");
  flags.boolVar(opts, &ProvisionOptions::save, "save", false, "Save tokens to ~/.config/tovan/credentials.json");
  // The callback captures the shared pointer by value, which keeps the options alive until the
  // command runs, after parsing has filled them.
  provision.setRun([opts](cli::Command&, const cli::Args&) { return runProvision(*opts); });
}

}  // namespace tovan::forgejo
