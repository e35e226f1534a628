// Matrix account provisioning through mas-cli in the cluster.
#include "matrix/provision.h"


#include <fmt/format.h>

#include "core/json.h"
#include "core/process.h"
#include "core/quote.h"
#include "core/text.h"
#include "identity/credentials.h"
#include "identity/slot_username.h"

namespace tovan::matrix {
namespace {

// Creates Matrix accounts and issues their tokens by running mas-cli inside the cluster through
// kubectl. runMatrixProvision checks the options, then takes the slots in order and the dispatcher
// last, sending each through provisionAccount, which registers the user, issues a token and saves
// it if asked. mas-cli's answers are plain text, so success, an existing user and the token are
// recognised from the exit error and the combined output. Results are collected and printed once,
// after the last account succeeded.
constexpr const char* kMasDeployment = "deployment/matrix-matrix-authentication-service";

// The ranges are spelled out in ASCII, so the current locale cannot widen what counts as part of a
// token.
bool isTokenCharacter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// compare clamps its length to the text, so a text shorter than the prefix simply does not match
// and comes back unchanged.
std::string stripPrefix(std::string text, std::string_view prefix) {
  if (text.compare(0, prefix.size(), prefix) == 0) text.erase(0, prefix.size());
  return text;
}

std::string capitalised(const std::string& agent) {
  std::string out = agent;
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

// Only a to z change; the bytes of a multi-byte UTF-8 character pass through untouched.
std::string upperASCII(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string trimmed(const std::string& text) { return std::string(trimSpace(text)); }

}  // namespace

MasOutput masExec(const std::string& namespaceName, const std::vector<std::string>& args) {
  // The arguments are separate list entries, so a display name with spaces such as "Claude KIV-1"
  // stays one argument. Everything after "--" belongs to mas-cli and is not read by kubectl as its
  // own flags.
  std::vector<std::string> argv = {"kubectl", "exec", "-n", namespaceName, kMasDeployment, "--", "mas-cli", "manage"};
  argv.insert(argv.end(), args.begin(), args.end());
  // Both streams are merged because the callers search one text for the token or the "already
  // exists" message and quote it in their errors.
  ProcessResult result = runProcess(argv, ProcessOptions{.output = ProcessOutput::Combined});
  return MasOutput{std::move(result.out), std::move(result.error)};
}

Result<bool> masRegisterUser(const std::string& namespaceName, const std::string& username,
                             const std::string& displayName) {
  MasOutput r = masExec(namespaceName, {"register-user", "--yes", "--no-admin", "--display-name", displayName, username});
  if (!r.error) return true;
  // An existing user is told apart from a real failure only by this message, so the match depends
  // on mas-cli's wording. It returns false as a success value, which lets a repeated run go on to
  // issue a token.
  if (r.output.find("User already exists") != std::string::npos) return false;
  return Error::wrapAs("register-user " + quote(username) + ": " + r.error.message() + "\n" + trimmed(r.output),
                       r.error);
}

// The first "mct_" followed by at least one of [A-Za-z0-9_], with all of
// them that follow.
std::string findCompatibilityToken(const std::string& text) {
  constexpr std::string_view kPrefix = "mct_";
  // A bare prefix is passed over and the search resumes one character later. In "mct_ mct_ab1."
  // the match at 0 has nothing after it, the next is at 5, and the scan stops at the full stop,
  // giving "mct_ab1".
  for (size_t at = text.find(kPrefix); at != std::string::npos; at = text.find(kPrefix, at + 1)) {
    size_t end = at + kPrefix.size();
    while (end < text.size() && isTokenCharacter(text[end])) ++end;
    if (end > at + kPrefix.size()) return text.substr(at, end - at);
  }
  return "";
}

Result<std::string> masIssueToken(const std::string& namespaceName, const std::string& username) {
  MasOutput r = masExec(namespaceName, {"issue-compatibility-token", username});
  if (r.error) {
    return Error::wrapAs(
        "issue-compatibility-token " + quote(username) + ": " + r.error.message() + "\n" + trimmed(r.output), r.error);
  }
  std::string token = findCompatibilityToken(r.output);
  // A run that exits without error but prints no token still counts as a failure, so an empty
  // token is never returned as a success.
  if (token.empty()) {
    return Error::make("no compatibility token (mct_...) found in the output for " + quote(username) + "\n" +
                       trimmed(r.output));
  }
  return token;
}

std::string slotDisplayName(const std::string& agent, const std::string& operatorName, const std::string& slot) {
  if (!operatorName.empty()) {
    // A slot without a number suffix falls through to the bracketed form, the same as a missing
    // operator: agent "claude" and slot "spare" give "Claude (spare)".
    if (auto digits = slotNumberSuffix(slot)) {
      return fmt::format("{} {}-{}", capitalised(agent), upperASCII(operatorName), *digits);
    }
  }
  return fmt::format("{} ({})", capitalised(agent), slot);
}

namespace {

// Registration has to come first, since a token can only be issued for a user that exists. Whether
// the user is new affects just the created flag; a token is issued either way.
Result<ProvisionResult> provisionAccount(const ProvisionOptions& o, const std::string& serverName,
                                         const std::string& key, const std::string& username,
                                         const std::string& displayName, std::ostream& err) {
  ProvisionResult result{key, username, "@" + username + ":" + serverName, "", false};
  auto created = masRegisterUser(o.namespaceName, username, displayName);
  if (!created) return Error::wrap("register " + quote(username), created.error());
  result.created = *created;
  auto token = masIssueToken(o.namespaceName, username);
  if (!token) return Error::wrap("issue token for " + quote(username), token.error());
  result.token = *token;
  if (o.save) {
    // A failed save is only a warning: the token is already issued and the caller can still print
    // it, whereas returning an error here would lose it.
    if (auto saveErr = saveSlotCredentials(key, "", "", result.token, result.mxid)) {
      err << fmt::format("warning: could not save credentials for {}: {}\n", key, saveErr.message()) << std::flush;
    }
  }
  return result;
}

void printResults(const std::vector<ProvisionResult>& results, const std::string& format, std::ostream& out) {
  if (format == "json") {
    OrderedJson list = OrderedJson::array();
    for (const auto& r : results) {
      OrderedJson item;
      item["slot"] = r.slot;
      item["username"] = r.username;
      item["mxid"] = r.mxid;
      item["token"] = r.token;
      item["created"] = r.created;
      list.push_back(std::move(item));
    }
    out << toJson(list, JsonStyle::Document) << std::flush;
    return;
  }
  // The widths are minimums, so a longer value pushes the rest of its row to the right and is not
  // cut. The token comes last, at offset 97 (20+20+8+45 plus four spaces), where its length
  // disturbs no other column.
  std::string text = fmt::format("{:<20} {:<20} {:<8} {:<45} {}\n", "SLOT", "USERNAME", "CREATED", "MXID", "TOKEN");
  text += std::string(120, '-') + "\n";
  for (const auto& r : results) {
    text += fmt::format("{:<20} {:<20} {:<8} {:<45} {}\n", r.slot, r.username, r.created ? "yes" : "no", r.mxid,
                        r.token);
  }
  out << text << std::flush;
}

}  // namespace

Error runMatrixProvision(const ProvisionOptions& o, std::ostream& out, std::ostream& err) {
  // Both option checks come before the first mas-cli call, so a wrong command line changes nothing
  // in the cluster.
  if (o.slots.empty() && !o.dispatcher) return Error::usage("at least one --slot or --dispatcher is required");
  if (o.dispatcher && o.operatorName.empty()) return Error::make("--dispatcher requires --operator");
  const std::string serverName = stripPrefix(stripPrefix(o.homeserver, "https://"), "http://");

  std::vector<ProvisionResult> results;
  for (const auto& slot : o.slots) {
    auto r = provisionAccount(o, serverName, slot, slotUsername(o.agent, o.operatorName, slot),
                              slotDisplayName(o.agent, o.operatorName, slot), err);
    // The first failure ends the run without a printout; accounts handled before it stay as they
    // are, and with --save their tokens have already been through the save step.
    if (!r) return Error::wrap("slot " + slot, r.error());
    results.push_back(std::move(*r));
  }
  if (o.dispatcher) {
    const std::string username = o.agent + "-" + o.operatorName + "-dispatcher";
    const std::string displayName =
        fmt::format("{} {} Dispatcher", capitalised(o.agent), upperASCII(o.operatorName));
    // The credentials key stands in the place of a slot name, so it is also what the SLOT column
    // shows for this account.
    auto r = provisionAccount(o, serverName, kDispatcherCredentialsKey, username, displayName, err);
    if (!r) return Error::wrap("dispatcher", r.error());
    results.push_back(std::move(*r));
  }
  printResults(results, o.format, out);
  return {};
}

}  // namespace tovan::matrix
